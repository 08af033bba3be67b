// Fiducial detection against the tools it is measured by, on generated
// photos (light paper patches on a grey ground, a slight blur and Gaussian
// noise):
//  - square tags: detectFiducials (one ArUco family) beside a bare
//    cv::aruco::detectMarkers call with the same dictionary and parameters,
//    on a 4000x3000 image with six tags;
//  - QR codes: detectFiducials with the QR family beside zbar's scan of the
//    same 2000x1500 image (only where zbar was found at configure time);
//    both report the decoded texts, which are compared after timing;
//  - the Auto probe: every non-QR family on the first, median and last of
//    twenty 2000x1500 images, then the selection; beside it, for scale, the
//    full-set detection that the probe's choice leads to (family plus QR on
//    all twenty images).
//
// Every case sets the same OpenCV thread count (kThreads) first. zbar and
// the QR decoder are single-threaded whatever it is.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <opencv2/aruco.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#ifdef KESTRIVAN_BENCH_HAVE_ZBAR
#include <zbar.h>
#endif

#include "algorithms/markers/fiducial_detector.h"
#include "algorithms/markers/fiducial_family.h"
#include "algorithms/markers/fiducial_pattern.h"

namespace {

using kestrivan::algorithms::markers::arucoDictionaryForFamily;
using kestrivan::algorithms::markers::detectFiducials;
using kestrivan::algorithms::markers::FiducialAutoSelectionStatus;
using kestrivan::algorithms::markers::FiducialDetectionOptions;
using kestrivan::algorithms::markers::FiducialDetectionResult;
using kestrivan::algorithms::markers::FiducialFamily;
using kestrivan::algorithms::markers::FiducialFamilyCounts;
using kestrivan::algorithms::markers::fiducialFamilyDescriptors;
using kestrivan::algorithms::markers::fiducialFamilyName;
using kestrivan::algorithms::markers::generateFiducialPattern;
using kestrivan::algorithms::markers::GrayImageView;
using kestrivan::algorithms::markers::planFiducialAutoSamples;
using kestrivan::algorithms::markers::selectAutomaticFiducialFamily;

constexpr int kThreads = 4;
constexpr FiducialFamily kSquareFamily = FiducialFamily::Aruco4x4_250;
constexpr FiducialFamily kProbeSetFamily = FiducialFamily::Aruco4x4_50;
constexpr std::uint64_t kProbeSetSize = 20;

GrayImageView viewOf(const cv::Mat& gray) {
    return GrayImageView(gray.data, static_cast<std::size_t>(gray.cols), static_cast<std::size_t>(gray.rows),
                         gray.step[0]);
}

// A grey ground with a gentle horizontal gradient, like a lit table.
cv::Mat photoGround(int width, int height) {
    cv::Mat ground(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = ground.ptr<std::uint8_t>(y);
        for (int x = 0; x < width; ++x) {
            row[x] = static_cast<std::uint8_t>(120 + (60 * x) / width);
        }
    }
    return ground;
}

// Paper patch with the picture centred on it: the margin is half the
// picture's side on each edge, far more than any quiet zone asks for.
void placeOnPaper(cv::Mat& photo, const cv::Mat& picture, int x, int y) {
    const int margin = picture.cols / 2;
    photo(cv::Rect(x - margin, y - margin, picture.cols + 2 * margin, picture.rows + 2 * margin)).setTo(240);
    picture.copyTo(photo(cv::Rect(x, y, picture.cols, picture.rows)));
}

// A little lens blur and sensor noise (sigma 6 grey levels), then clipping.
void finishPhoto(cv::Mat& photo, unsigned seed) {
    cv::GaussianBlur(photo, photo, cv::Size(3, 3), 0.8);
    cv::Mat noise(photo.size(), CV_16SC1);
    cv::theRNG().state = seed;
    cv::randn(noise, 0, 6);
    cv::Mat sum;
    photo.convertTo(sum, CV_16SC1);
    sum += noise;
    sum.convertTo(photo, CV_8UC1);  // saturates to 0..255
}

cv::Mat squareTagPicture(FiducialFamily family, int id, int side) {
    const auto pattern = generateFiducialPattern(family, id);
    if (!pattern) {
        std::fprintf(stderr, "no pattern for %s id %d\n", std::string(fiducialFamilyName(family)).c_str(), id);
        std::abort();
    }
    const int patternSide = static_cast<int>(pattern->side);
    const cv::Mat cells(patternSide, patternSide, CV_8UC1, const_cast<std::uint8_t*>(pattern->pixels.data()));
    cv::Mat picture;
    cv::resize(cells, picture, cv::Size(side, side), 0, 0, cv::INTER_NEAREST);
    return picture;
}

// One pixel per module from OpenCV's encoder, scaled by whole modules.
cv::Mat qrPicture(const std::string& text, int modulePixels) {
    const cv::Ptr<cv::QRCodeEncoder> encoder = cv::QRCodeEncoder::create();
    cv::Mat modules;
    encoder->encode(text, modules);
    cv::Mat picture;
    cv::resize(modules, picture, cv::Size(), modulePixels, modulePixels, cv::INTER_NEAREST);
    return picture;
}

// 4000x3000, six tags of 384 pixels (64 per module of the 6-module tag).
const cv::Mat& squareTagPhoto() {
    static const cv::Mat photo = [] {
        cv::Mat image = photoGround(4000, 3000);
        const int ids[6] = {3, 17, 42, 99, 150, 201};
        for (int i = 0; i < 6; ++i) {
            placeOnPaper(image, squareTagPicture(kSquareFamily, ids[i], 384), 400 + (i % 3) * 1200,
                         600 + (i / 3) * 1300);
        }
        finishPhoto(image, 11U);
        return image;
    }();
    return photo;
}

const std::vector<std::string>& qrTexts() {
    static const std::vector<std::string> texts = {"KESTRIVAN-CAL-0001", "station 2: north wall",
                                                   "https://example.invalid/target/17", "0123456789"};
    return texts;
}

// 2000x1500, four codes with 6-pixel modules.
const cv::Mat& qrPhoto() {
    static const cv::Mat photo = [] {
        cv::Mat image = photoGround(2000, 1500);
        const std::vector<std::string>& texts = qrTexts();
        for (std::size_t i = 0; i < texts.size(); ++i) {
            placeOnPaper(image, qrPicture(texts[i], 6), 250 + static_cast<int>(i % 2) * 900,
                         200 + static_cast<int>(i / 2) * 700);
        }
        finishPhoto(image, 23U);
        return image;
    }();
    return photo;
}

// Twenty photos, each with three tags of one small ArUco dictionary and one
// QR code, laid out a little differently on each.
const std::vector<cv::Mat>& probeSet() {
    static const std::vector<cv::Mat> photos = [] {
        std::vector<cv::Mat> set;
        std::mt19937 rng(5U);
        for (std::uint64_t n = 0; n < kProbeSetSize; ++n) {
            cv::Mat image = photoGround(2000, 1500);
            for (int t = 0; t < 3; ++t) {
                const int id = static_cast<int>(rng() % 50);
                placeOnPaper(image, squareTagPicture(kProbeSetFamily, id, 192), 200 + t * 600 + static_cast<int>(rng() % 80),
                             250 + static_cast<int>(rng() % 200));
            }
            placeOnPaper(image, qrPicture("photo " + std::to_string(n), 6), 700 + static_cast<int>(rng() % 200), 900);
            finishPhoto(image, 100U + static_cast<unsigned>(n));
            set.push_back(std::move(image));
        }
        return set;
    }();
    return photos;
}

std::vector<std::string> sortedQrContents(const FiducialDetectionResult& result) {
    std::vector<std::string> contents;
    for (const auto& detection : result.detections) {
        contents.push_back(detection.qr_content);
    }
    std::sort(contents.begin(), contents.end());
    return contents;
}

std::vector<std::string> sortedExpectedQrTexts() {
    std::vector<std::string> texts = qrTexts();
    std::sort(texts.begin(), texts.end());
    return texts;
}

void BM_SquareTags_DetectFiducials(benchmark::State& state) {
    cv::setNumThreads(kThreads);
    const cv::Mat& photo = squareTagPhoto();
    const FiducialDetectionOptions options{{kSquareFamily}, true};
    std::size_t found = 0;
    for (auto _ : state) {
        const FiducialDetectionResult result = detectFiducials(viewOf(photo), nullptr, options);
        found = result.detections.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["tags"] = static_cast<double>(found);
    state.counters["threads"] = kThreads;
}
BENCHMARK(BM_SquareTags_DetectFiducials)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same call the library makes, without its view wrapping, ordering and
// record filling.
void BM_SquareTags_OpenCvDetectMarkers(benchmark::State& state) {
    cv::setNumThreads(kThreads);
    const cv::Mat& photo = squareTagPhoto();
    const cv::Ptr<cv::aruco::Dictionary> dictionary =
        cv::aruco::getPredefinedDictionary(*arucoDictionaryForFamily(kSquareFamily));
    std::size_t found = 0;
    for (auto _ : state) {
        const cv::Ptr<cv::aruco::DetectorParameters> parameters = cv::aruco::DetectorParameters::create();
        parameters->cornerRefinementMethod = cv::aruco::CORNER_REFINE_SUBPIX;
        std::vector<std::vector<cv::Point2f>> corners;
        std::vector<std::vector<cv::Point2f>> rejected;
        std::vector<int> ids;
        cv::aruco::detectMarkers(photo, dictionary, corners, ids, parameters, rejected);
        found = ids.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["tags"] = static_cast<double>(found);
    state.counters["threads"] = kThreads;
}
BENCHMARK(BM_SquareTags_OpenCvDetectMarkers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Qr_DetectFiducials(benchmark::State& state) {
    cv::setNumThreads(kThreads);
    const cv::Mat& photo = qrPhoto();
    const FiducialDetectionOptions options{{FiducialFamily::Qr}, true};
    std::vector<std::string> contents;
    for (auto _ : state) {
        const FiducialDetectionResult result = detectFiducials(viewOf(photo), nullptr, options);
        benchmark::DoNotOptimize(result.detections.data());
        contents = sortedQrContents(result);
    }
    const bool same = contents == sortedExpectedQrTexts();
    std::fprintf(stderr, "detectFiducials QR decoded %zu codes, %s the encoded set\n", contents.size(),
                 same ? "equal to" : "DIFFERENT from");
    state.counters["codes"] = static_cast<double>(contents.size());
    state.counters["all_decoded"] = same ? 1.0 : 0.0;
    state.counters["threads"] = kThreads;
}
BENCHMARK(BM_Qr_DetectFiducials)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef KESTRIVAN_BENCH_HAVE_ZBAR
// zbar restricted to QR codes (its default also tries every 1-D symbology);
// the scanner is made once, as a caller scanning many images would.
void BM_Qr_Zbar(benchmark::State& state) {
    using namespace zbar;  // its C API, which the C++ header wraps in this namespace
    cv::setNumThreads(kThreads);
    const cv::Mat& photo = qrPhoto();
    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    std::vector<std::string> contents;
    for (auto _ : state) {
        zbar_image_t* image = zbar_image_create();
        zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
        zbar_image_set_size(image, static_cast<unsigned>(photo.cols), static_cast<unsigned>(photo.rows));
        zbar_image_set_data(image, photo.data, photo.total(), nullptr);
        const int symbols = zbar_scan_image(scanner, image);
        benchmark::DoNotOptimize(symbols);
        contents.clear();
        for (const zbar_symbol_t* symbol = zbar_image_first_symbol(image); symbol != nullptr;
             symbol = zbar_symbol_next(symbol)) {
            contents.emplace_back(zbar_symbol_get_data(symbol), zbar_symbol_get_data_length(symbol));
        }
        zbar_image_destroy(image);
    }
    zbar_image_scanner_destroy(scanner);
    std::sort(contents.begin(), contents.end());
    const bool same = contents == sortedExpectedQrTexts();
    std::fprintf(stderr, "zbar decoded %zu codes, %s the encoded set\n", contents.size(),
                 same ? "equal to" : "DIFFERENT from");
    state.counters["codes"] = static_cast<double>(contents.size());
    state.counters["all_decoded"] = same ? 1.0 : 0.0;
    state.counters["threads"] = kThreads;
}
BENCHMARK(BM_Qr_Zbar)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// The probe as the matching driver runs it: each non-QR family in table
// order over the unique samples, one family per call, then the selection.
std::optional<FiducialFamily> runAutoProbe(const std::vector<cv::Mat>& photos,
                                           std::vector<double>* familySeconds) {
    const auto plan = planFiducialAutoSamples(photos.size());
    std::vector<FiducialFamilyCounts> counts;
    for (const auto& descriptor : fiducialFamilyDescriptors()) {
        if (descriptor.family == FiducialFamily::Qr) {
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        FiducialFamilyCounts row{descriptor.family, {}};
        const FiducialDetectionOptions options{{descriptor.family}, true};
        for (const std::uint64_t index : plan.uniqueSampleIndices) {
            row.admittedCounts.push_back(detectFiducials(viewOf(photos[index]), nullptr, options).detections.size());
        }
        counts.push_back(std::move(row));
        if (familySeconds != nullptr) {
            familySeconds->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    const auto selection = selectAutomaticFiducialFamily(counts);
    return selection.status == FiducialAutoSelectionStatus::Selected ? selection.family : std::nullopt;
}

std::string familyMillisecondsLine(const std::vector<double>& familySeconds) {
    std::string line;
    std::size_t f = 0;
    for (const auto& descriptor : fiducialFamilyDescriptors()) {
        if (descriptor.family == FiducialFamily::Qr) {
            continue;
        }
        line += " " + std::string(descriptor.name) + "=" + std::to_string(static_cast<int>(familySeconds[f++] * 1000.0));
    }
    return line;
}

void BM_AutoProbe_TwentyImages(benchmark::State& state) {
    cv::setNumThreads(kThreads);
    const std::vector<cv::Mat>& photos = probeSet();
    // The application probes once per run, so the first probe in the
    // process (with whatever the detectors build on first use) is reported
    // on its own; the timed loop then gives the steady cost.
    static bool cold = true;
    if (cold) {
        cold = false;
        std::vector<double> coldSeconds;
        const auto start = std::chrono::steady_clock::now();
        runAutoProbe(photos, &coldSeconds);
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "Auto probe, first in the process: %.0f ms; per family:%s\n", total * 1000.0,
                     familyMillisecondsLine(coldSeconds).c_str());
    }
    std::optional<FiducialFamily> selected;
    for (auto _ : state) {
        selected = runAutoProbe(photos, nullptr);
        benchmark::DoNotOptimize(selected);
    }
    // One more pass, untimed by the framework, to show where the time goes.
    std::vector<double> familySeconds;
    runAutoProbe(photos, &familySeconds);
    std::fprintf(stderr, "Auto probe selected %s; steady per-family ms over the samples:%s\n",
                 selected ? std::string(fiducialFamilyName(*selected)).c_str() : "none",
                 familyMillisecondsLine(familySeconds).c_str());
    state.counters["selected_expected"] = selected == kProbeSetFamily ? 1.0 : 0.0;
    state.counters["samples"] = static_cast<double>(planFiducialAutoSamples(photos.size()).uniqueSampleIndices.size());
    state.counters["threads"] = kThreads;
}
BENCHMARK(BM_AutoProbe_TwentyImages)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the probe's choice then costs: the family plus QR on every image.
void BM_AutoFullSetDetection_TwentyImages(benchmark::State& state) {
    cv::setNumThreads(kThreads);
    const std::vector<cv::Mat>& photos = probeSet();
    const FiducialDetectionOptions options{{kProbeSetFamily, FiducialFamily::Qr}, true};
    std::size_t found = 0;
    for (auto _ : state) {
        found = 0;
        for (const cv::Mat& photo : photos) {
            found += detectFiducials(viewOf(photo), nullptr, options).detections.size();
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["detections"] = static_cast<double>(found);
    state.counters["threads"] = kThreads;
}
BENCHMARK(BM_AutoFullSetDetection_TwentyImages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
