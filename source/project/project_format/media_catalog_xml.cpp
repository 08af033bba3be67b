#include "project/project_format/media_catalog_xml.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <sstream>
#include <vector>

#include "project/project_domain/temporal_image_grid.h"
#include "project/project_format/xml_text.h"

namespace kestrivan::format {

namespace {

using domain::ImageKind;
using domain::ImageRecord;
using domain::MediaCatalog;
using domain::PoseSharingPolicy;
using domain::TemporalCamera;
using domain::TemporalCaptureGrid;
using domain::TimeMoment;
using domain::VideoRecord;
using domain::VideoStreamRecord;

constexpr std::string_view kFileType = "quendril.media.catalog";
constexpr std::string_view kFingerprintAlgorithm = "sampled-sha256-v1";

// ---------------------------------------------------------------- writing

// Writes `name="value"` after a separator: a line break and 12 blanks for the
// attribute lines of multi-line elements, one blank on single-line ones.
class AttributeWriter {
public:
    AttributeWriter(std::ostream& out, std::string_view separator) : out_(out), separator_(separator) {}

    void text(std::string_view name, std::string_view value) {
        begin(name);
        out_ << escapeXmlAttribute(value) << '"';
    }
    template <typename Number>
    void number(std::string_view name, Number value) {
        begin(name);
        out_ << value << '"';
    }
    void boolean(std::string_view name, bool value) {
        begin(name);
        out_ << (value ? "true" : "false") << '"';
    }

private:
    void begin(std::string_view name) { out_ << separator_ << name << "=\""; }

    std::ostream& out_;
    std::string_view separator_;
};

constexpr std::string_view kAttributeLine = "\n            ";

const char* policyText(PoseSharingPolicy policy) {
    switch (policy) {
        case PoseSharingPolicy::FullPoseShared: return "full-pose-shared";
        case PoseSharingPolicy::SharedOrientation: return "shared-orientation";
        case PoseSharingPolicy::SharedCenter: return "shared-center";
        case PoseSharingPolicy::IndependentPerMoment: return "independent-per-moment";
    }
    return "invalid";
}

void writeImage(std::ostream& out, const ImageRecord& image, std::uint32_t version) {
    out << "        <Image";
    AttributeWriter a(out, kAttributeLine);
    a.text("id", image.id);
    a.number("ordinal", image.ordinal);
    a.text("kind", image.kind == ImageKind::VideoFrame ? "video-frame" : "photo");
    a.text("displayName", image.displayName);
    a.text("originalPath", image.originalPath);
    a.text("projectRelativePath", image.projectRelativePath);
    a.text("sourceVideoId", image.sourceVideoId);
    a.number("width", image.width);
    a.number("height", image.height);
    a.number("fileSizeBytes", image.fileSizeBytes);
    a.text("modifiedUtc", image.modifiedUtc);
    a.text("contentHash", image.contentHash);
    a.boolean("includedInAlignment", image.includedInAlignment);
    if (version >= 2) {
        a.text("ignoredMaskPath", image.ignoredMaskPath);
        a.number("ignoredMaskSizeBytes", image.ignoredMaskSizeBytes);
        a.text("ignoredMaskSha256", image.ignoredMaskSha256);
        a.number("ignoredMaskIgnoredPixels", image.ignoredMaskIgnoredPixels);
    }
    if (version >= 3) {
        a.text("sourceViewRole", image.sourceViewRole);
        a.text("extractionId", image.extractionId);
        a.number("sourceVideoStreamIndex", image.sourceVideoStreamIndex);
        a.number("sourceCaptureOrdinal", image.sourceCaptureOrdinal);
        if (version >= 6) {
            a.number("sourceFrameNumber", image.sourceFrameNumber);
        }
        a.number("sourcePts", image.sourcePts);
        a.number("sourceTimeBaseNumerator", image.sourceTimeBaseNumerator);
        a.number("sourceTimeBaseDenominator", image.sourceTimeBaseDenominator);
    }
    if (version >= 7) {
        a.text("temporalGridId", image.temporalGridId);
        a.text("timeMomentId", image.timeMomentId);
        a.text("temporalCameraId", image.temporalCameraId);
    }
    out << " />\n";
}

void writeVideo(std::ostream& out, const VideoRecord& video, std::uint32_t version) {
    out << "        <Video";
    AttributeWriter a(out, kAttributeLine);
    a.text("id", video.id);
    a.text("displayName", video.displayName);
    a.text("originalPath", video.originalPath);
    a.number("durationSeconds", video.durationSeconds);
    a.number("width", video.width);
    a.number("height", video.height);
    a.number("fps", video.fps);
    a.number("fileSizeBytes", video.fileSizeBytes);
    a.text("contentHash", video.contentHash);
    if (version >= 3) {
        a.text("extractionId", video.extractionId);
        a.number("extractionAlgorithmVersion", video.extractionAlgorithmVersion);
        a.text("decoderBackend", video.decoderBackend);
        a.number("preliminaryFramesPerSecond", video.preliminaryFramesPerSecond);
        a.number("preliminarySideDivisor", video.preliminarySideDivisor);
        a.number("targetOverlapFrames", video.targetOverlapFrames);
        a.number("goodCoarseMatchThreshold", video.goodCoarseMatchThreshold);
        a.number("targetFineMatchThreshold", video.targetFineMatchThreshold);
        a.number("preliminaryThresholdSafetyFactor", video.preliminaryThresholdSafetyFactor);
        a.number("jpegQuality", video.jpegQuality);
    }
    if (version >= 4) {
        a.text("sourceFingerprintAlgorithm", video.sourceFingerprintAlgorithm);
        a.text("sourceFingerprintSha256", video.sourceFingerprintSha256);
        a.number("sourceFingerprintSampledBytes", video.sourceFingerprintSampledBytes);
        a.number("sourceFingerprintTotalSourceBytes", video.sourceFingerprintTotalSourceBytes);
        a.number("sourceFingerprintSourceCount", video.sourceFingerprintSourceCount);
    }
    out << " />\n";
}

void writeVideoStream(std::ostream& out, const VideoRecord& video, const VideoStreamRecord& stream,
                      std::uint32_t version) {
    out << "        <VideoStream";
    AttributeWriter(out, " ").text("videoId", video.id);
    AttributeWriter a(out, kAttributeLine);
    a.number("streamIndex", stream.streamIndex);
    a.text("sourcePath", stream.sourcePath);
    a.text("role", stream.role);
    a.text("codecName", stream.codecName);
    a.number("width", stream.width);
    AttributeWriter(out, " ").number("height", stream.height);
    a.number("timeBaseNumerator", stream.timeBaseNumerator);
    a.number("timeBaseDenominator", stream.timeBaseDenominator);
    a.number("nominalFramesPerSecond", stream.nominalFramesPerSecond);
    a.number("sourceFrameCount", stream.sourceFrameCount);
    if (version >= 5) {
        a.text("cameraMake", stream.cameraMake);
        a.text("cameraModel", stream.cameraModel);
        a.number("focalLengthMillimeters", stream.focalLengthMillimeters);
        a.number("focalLength35mmEquivalent", stream.focalLength35mmEquivalent);
    }
    out << " />\n";
}

void writeGrid(std::ostream& out, const TemporalCaptureGrid& grid) {
    {
        out << "        <TemporalCaptureGrid";
        AttributeWriter a(out, " ");
        a.text("id", grid.id);
        a.text("sourceRoot", grid.sourceRoot);
        a.text("poseSharingPolicy", policyText(grid.poseSharingPolicy));
        out << " />\n";
    }
    for (const TimeMoment& moment : grid.moments) {
        out << "        <TimeMoment";
        AttributeWriter a(out, " ");
        a.text("gridId", grid.id);
        a.text("id", moment.id);
        a.text("displayName", moment.displayName);
        a.number("ordinal", moment.ordinal);
        out << " />\n";
    }
    for (const TemporalCamera& camera : grid.cameras) {
        out << "        <TemporalCamera";
        AttributeWriter a(out, " ");
        a.text("gridId", grid.id);
        a.text("id", camera.id);
        a.text("relativeImagePath", camera.relativeImagePath);
        a.number("ordinal", camera.ordinal);
        out << " />\n";
    }
}

// ---------------------------------------------------------------- reading

// Values that the document can hold but the record cannot: refusing them keeps
// a malformed document from reading as a different catalogue.
constexpr std::uint64_t kUint32Max = std::numeric_limits<std::uint32_t>::max();

// Reads the leading integer like strtoll: blanks (space, \t \n \v \f \r), an
// optional sign, then at least one digit; trailing bytes are ignored. Nothing
// when no digit follows or the value leaves the signed 64-bit range.
std::optional<std::int64_t> parseSigned(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\v' || text[i] == '\f' ||
            text[i] == '\r')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    const std::size_t firstDigit = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        if (magnitude > (limit - digit) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (i == firstDigit) {
        return std::nullopt;
    }
    if (!negative) {
        return static_cast<std::int64_t>(magnitude);
    }
    return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
}

// One element's attribute reads. `failed` turns true on the first value that
// refuses the whole document; the caller checks it once per element.
class ElementReader {
public:
    explicit ElementReader(std::string_view element) : attributes_(element) {}

    bool failed() const { return failed_; }
    const XmlAttributes& attributes() const { return attributes_; }

    std::optional<std::string> find(std::string_view name) const { return attributes_.find(name); }
    bool has(std::string_view name) const { return find(name).has_value(); }
    std::string text(std::string_view name) const { return find(name).value_or(std::string()); }

    std::uint64_t u64(std::string_view name, std::uint64_t absent) const {
        return attributes_.readUnsigned(name).value_or(absent);
    }
    std::uint32_t u32(std::string_view name, std::uint32_t absent) {
        const std::uint64_t value = u64(name, absent);
        if (value > kUint32Max) {
            failed_ = true;
            return 0;
        }
        return static_cast<std::uint32_t>(value);
    }
    double real(std::string_view name, double absent) const {
        return attributes_.readDouble(name).value_or(absent);
    }
    std::int64_t i64(std::string_view name, std::int64_t absent) {
        const std::optional<std::string> value = find(name);
        if (!value) {
            return absent;
        }
        const std::optional<std::int64_t> parsed = parseSigned(*value);
        if (!parsed) {
            failed_ = true;
            return 0;
        }
        return *parsed;
    }
    std::int32_t i32(std::string_view name, std::int32_t absent) {
        const std::int64_t value = i64(name, absent);
        if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
            failed_ = true;
            return 0;
        }
        return static_cast<std::int32_t>(value);
    }

private:
    XmlAttributes attributes_;
    bool failed_ = false;
};

// False refuses the document; a skipped element leaves `images` as it was.
bool readImage(std::string_view element, std::uint32_t version, std::vector<ImageRecord>& images) {
    ElementReader r(element);
    std::optional<std::string> id = r.find("id");
    const std::optional<std::string> kind = r.find("kind");
    std::optional<std::string> displayName = r.find("displayName");
    const std::optional<std::uint64_t> ordinal = r.attributes().readUnsigned("ordinal");
    if (!id || !kind || !displayName || !ordinal) {
        return true;
    }
    if (*ordinal > kUint32Max) {
        return false;
    }
    ImageRecord image;
    image.id = std::move(*id);
    image.ordinal = static_cast<std::uint32_t>(*ordinal);
    image.kind = *kind == "video-frame" ? ImageKind::VideoFrame : ImageKind::Photo;
    image.displayName = std::move(*displayName);
    image.originalPath = r.text("originalPath");
    image.projectRelativePath = r.text("projectRelativePath");
    image.sourceVideoId = r.text("sourceVideoId");
    image.width = r.u32("width", 0);
    image.height = r.u32("height", 0);
    image.fileSizeBytes = r.u64("fileSizeBytes", 0);
    image.modifiedUtc = r.text("modifiedUtc");
    image.contentHash = r.text("contentHash");
    const std::optional<std::string> included = r.find("includedInAlignment");
    image.includedInAlignment = !included || *included == "true";
    image.ignoredMaskPath = r.text("ignoredMaskPath");
    image.ignoredMaskSizeBytes = r.u64("ignoredMaskSizeBytes", 0);
    image.ignoredMaskSha256 = r.text("ignoredMaskSha256");
    image.ignoredMaskIgnoredPixels = r.u64("ignoredMaskIgnoredPixels", 0);
    image.sourceViewRole = r.text("sourceViewRole");
    image.extractionId = r.text("extractionId");
    image.sourceCaptureOrdinal = r.u32("sourceCaptureOrdinal", 0);
    image.sourceFrameNumber = r.u64("sourceFrameNumber", 0);
    image.temporalGridId = r.text("temporalGridId");
    image.timeMomentId = r.text("timeMomentId");
    image.temporalCameraId = r.text("temporalCameraId");
    image.sourceVideoStreamIndex = r.i32("sourceVideoStreamIndex", -1);
    image.sourcePts = r.i64("sourcePts", 0);
    image.sourceTimeBaseNumerator = r.i32("sourceTimeBaseNumerator", 0);
    image.sourceTimeBaseDenominator = r.i32("sourceTimeBaseDenominator", 0);
    if (r.failed()) {
        return false;
    }

    const bool anyTemporal =
        !image.temporalGridId.empty() || !image.timeMomentId.empty() || !image.temporalCameraId.empty();
    const bool allTemporal =
        !image.temporalGridId.empty() && !image.timeMomentId.empty() && !image.temporalCameraId.empty();
    if (anyTemporal && !allTemporal) {
        return false;
    }
    if (version != 7 && anyTemporal) {
        return false;
    }
    if (version == 1 && (image.ignoredMaskSizeBytes != 0 || image.ignoredMaskIgnoredPixels != 0 ||
                         !image.ignoredMaskPath.empty() || !image.ignoredMaskSha256.empty())) {
        return false;
    }
    if (image.width != 0 && image.height != 0 &&
        image.ignoredMaskIgnoredPixels > static_cast<std::uint64_t>(image.width) * image.height) {
        return false;
    }
    if (!image.ignoredMaskPath.empty()) {
        if (image.ignoredMaskSizeBytes == 0 || image.ignoredMaskSha256.empty()) {
            return false;
        }
    } else if (!image.ignoredMaskSha256.empty() || image.ignoredMaskIgnoredPixels != 0 ||
               image.ignoredMaskSizeBytes != 0) {
        return false;
    }
    images.push_back(std::move(image));
    return true;
}

std::optional<VideoRecord> readVideo(std::string_view element, std::uint32_t version) {
    ElementReader r(element);
    std::optional<std::string> id = r.find("id");
    std::optional<std::string> displayName = r.find("displayName");
    if (!id || !displayName) {
        return std::nullopt;
    }
    VideoRecord video;
    video.id = std::move(*id);
    video.displayName = std::move(*displayName);
    video.originalPath = r.text("originalPath");
    video.contentHash = r.text("contentHash");
    video.durationSeconds = r.real("durationSeconds", 0.0);
    video.fps = r.real("fps", 0.0);
    video.width = r.u32("width", 0);
    video.height = r.u32("height", 0);
    video.fileSizeBytes = r.u64("fileSizeBytes", 0);
    if (version >= 4) {
        video.sourceFingerprintAlgorithm = r.text("sourceFingerprintAlgorithm");
        video.sourceFingerprintSha256 = r.text("sourceFingerprintSha256");
        video.sourceFingerprintSampledBytes = r.u64("sourceFingerprintSampledBytes", 0);
        video.sourceFingerprintTotalSourceBytes = r.u64("sourceFingerprintTotalSourceBytes", 0);
        const std::uint64_t sourceCount = r.u64("sourceFingerprintSourceCount", 0);
        if (sourceCount > kUint32Max) {
            return std::nullopt;
        }
        video.sourceFingerprintSourceCount = static_cast<std::uint32_t>(sourceCount);
        if (!video.sourceFingerprintAlgorithm.empty() || !video.sourceFingerprintSha256.empty()) {
            if (video.sourceFingerprintAlgorithm != kFingerprintAlgorithm ||
                video.sourceFingerprintSha256.size() != 64 || video.sourceFingerprintSampledBytes == 0 ||
                video.sourceFingerprintTotalSourceBytes == 0 ||
                video.sourceFingerprintTotalSourceBytes < video.sourceFingerprintSampledBytes ||
                video.sourceFingerprintSourceCount == 0) {
                return std::nullopt;
            }
        } else if (video.sourceFingerprintSampledBytes != 0 || video.sourceFingerprintTotalSourceBytes != 0 ||
                   video.sourceFingerprintSourceCount != 0) {
            return std::nullopt;
        }
    }
    if (version >= 3) {
        video.extractionId = r.text("extractionId");
        video.decoderBackend = r.text("decoderBackend");
        video.extractionAlgorithmVersion = r.u32("extractionAlgorithmVersion", 1);
        video.preliminaryFramesPerSecond = r.real("preliminaryFramesPerSecond", 8.0);
        video.preliminarySideDivisor = r.u32("preliminarySideDivisor", 3);
        video.targetOverlapFrames = r.u32("targetOverlapFrames", 12);
        video.goodCoarseMatchThreshold = r.u32("goodCoarseMatchThreshold", 100);
        video.targetFineMatchThreshold = r.u32("targetFineMatchThreshold", 100);
        video.preliminaryThresholdSafetyFactor = r.real("preliminaryThresholdSafetyFactor", 2.0);
        video.jpegQuality = r.u32("jpegQuality", 95);
    }
    if (r.failed()) {
        return std::nullopt;
    }
    return video;
}

// False refuses the document.
bool readVideoStream(std::string_view element, std::vector<VideoRecord>& videos) {
    ElementReader r(element);
    const std::optional<std::string> videoId = r.find("videoId");
    std::optional<std::string> role = r.find("role");
    std::optional<std::string> codecName = r.find("codecName");
    const std::optional<std::uint64_t> width = r.attributes().readUnsigned("width");
    const std::optional<std::uint64_t> height = r.attributes().readUnsigned("height");
    const std::optional<double> nominalFps = r.attributes().readDouble("nominalFramesPerSecond");
    if (!videoId || !r.has("streamIndex") || !role || !codecName || !r.has("timeBaseNumerator") ||
        !r.has("timeBaseDenominator") || !r.has("sourceFrameCount") || !width || !height || !nominalFps) {
        return false;
    }
    if (*width > kUint32Max || *height > kUint32Max) {
        return false;
    }
    VideoStreamRecord stream;
    stream.streamIndex = r.i32("streamIndex", -1);
    stream.timeBaseNumerator = r.i32("timeBaseNumerator", 0);
    stream.timeBaseDenominator = r.i32("timeBaseDenominator", 0);
    stream.sourceFrameCount = r.i64("sourceFrameCount", 0);
    if (r.failed()) {
        return false;
    }
    stream.width = static_cast<std::uint32_t>(*width);
    stream.height = static_cast<std::uint32_t>(*height);
    stream.nominalFramesPerSecond = *nominalFps;
    stream.role = std::move(*role);
    stream.codecName = std::move(*codecName);
    stream.sourcePath = r.text("sourcePath");
    stream.cameraMake = r.text("cameraMake");
    stream.cameraModel = r.text("cameraModel");
    stream.focalLengthMillimeters = r.real("focalLengthMillimeters", 0.0);
    stream.focalLength35mmEquivalent = r.real("focalLength35mmEquivalent", 0.0);
    const auto usableFocal = [](double value) { return std::isfinite(value) && value >= 0.0; };
    if (!usableFocal(stream.focalLengthMillimeters) || !usableFocal(stream.focalLength35mmEquivalent)) {
        return false;
    }
    for (VideoRecord& video : videos) {
        if (video.id == *videoId) {
            video.streams.push_back(std::move(stream));
            return true;
        }
    }
    return false;
}

std::optional<PoseSharingPolicy> parsePolicy(std::string_view text) {
    if (text == "full-pose-shared") {
        return PoseSharingPolicy::FullPoseShared;
    }
    if (text == "shared-orientation") {
        return PoseSharingPolicy::SharedOrientation;
    }
    if (text == "shared-center") {
        return PoseSharingPolicy::SharedCenter;
    }
    if (text == "independent-per-moment") {
        return PoseSharingPolicy::IndependentPerMoment;
    }
    return std::nullopt;
}

TemporalCaptureGrid* findGrid(std::vector<TemporalCaptureGrid>& grids, std::string_view id) {
    for (TemporalCaptureGrid& grid : grids) {
        if (grid.id == id) {
            return &grid;
        }
    }
    return nullptr;
}

// Moments and cameras share their row shape: grid id, non-empty id, one more
// text, and an ordinal that fits 32 bits.
struct GridRow {
    TemporalCaptureGrid* grid = nullptr;
    std::string id;
    std::string second;
    std::uint32_t ordinal = 0;
};

std::optional<GridRow> readGridRow(std::string_view element, std::string_view secondName, bool secondNonEmpty,
                                   std::vector<TemporalCaptureGrid>& grids) {
    const std::optional<std::string> gridId = findXmlAttribute(element, "gridId");
    std::optional<std::string> id = findXmlAttribute(element, "id");
    std::optional<std::string> second = findXmlAttribute(element, secondName);
    const std::optional<std::uint64_t> ordinal = readXmlUnsignedAttribute(element, "ordinal");
    if (!gridId || !id || id->empty() || !second || (secondNonEmpty && second->empty()) || !ordinal ||
        *ordinal > kUint32Max) {
        return std::nullopt;
    }
    TemporalCaptureGrid* grid = findGrid(grids, *gridId);
    if (grid == nullptr) {
        return std::nullopt;
    }
    return GridRow{grid, std::move(*id), std::move(*second), static_cast<std::uint32_t>(*ordinal)};
}

bool readGrids(std::string_view section, std::vector<TemporalCaptureGrid>& grids) {
    for (const std::string_view element : findSelfClosingXmlElements(section, "TemporalCaptureGrid")) {
        std::optional<std::string> id = findXmlAttribute(element, "id");
        std::optional<std::string> sourceRoot = findXmlAttribute(element, "sourceRoot");
        const std::optional<std::string> policyValue = findXmlAttribute(element, "poseSharingPolicy");
        if (!id || id->empty() || !sourceRoot || !policyValue) {
            return false;
        }
        const std::optional<PoseSharingPolicy> policy = parsePolicy(*policyValue);
        if (!policy) {
            return false;
        }
        TemporalCaptureGrid grid;
        grid.id = std::move(*id);
        grid.sourceRoot = std::move(*sourceRoot);
        grid.poseSharingPolicy = *policy;
        grids.push_back(std::move(grid));
    }
    for (const std::string_view element : findSelfClosingXmlElements(section, "TimeMoment")) {
        std::optional<GridRow> row = readGridRow(element, "displayName", false, grids);
        if (!row) {
            return false;
        }
        row->grid->moments.push_back(TimeMoment{std::move(row->id), std::move(row->second), row->ordinal});
    }
    for (const std::string_view element : findSelfClosingXmlElements(section, "TemporalCamera")) {
        std::optional<GridRow> row = readGridRow(element, "relativeImagePath", true, grids);
        if (!row) {
            return false;
        }
        row->grid->cameras.push_back(TemporalCamera{std::move(row->id), std::move(row->second), row->ordinal});
    }
    for (const TemporalCaptureGrid& grid : grids) {
        if (grid.moments.size() < 2 || grid.cameras.empty()) {
            return false;
        }
        for (std::size_t i = 0; i < grid.moments.size(); ++i) {
            if (grid.moments[i].ordinal != i) {
                return false;
            }
        }
        for (std::size_t j = 0; j < grid.cameras.size(); ++j) {
            if (grid.cameras[j].ordinal != j) {
                return false;
            }
        }
    }
    return true;
}

bool imageCellsNameGridRows(const std::vector<ImageRecord>& images, std::vector<TemporalCaptureGrid>& grids) {
    for (const ImageRecord& image : images) {
        if (image.temporalGridId.empty()) {
            continue;
        }
        const TemporalCaptureGrid* grid = findGrid(grids, image.temporalGridId);
        if (grid == nullptr) {
            return false;
        }
        bool momentFound = false;
        for (const TimeMoment& moment : grid->moments) {
            momentFound = momentFound || moment.id == image.timeMomentId;
        }
        bool cameraFound = false;
        for (const TemporalCamera& camera : grid->cameras) {
            cameraFound = cameraFound || camera.id == image.temporalCameraId;
        }
        if (!momentFound || !cameraFound) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string writeMediaCatalogXml(const MediaCatalog& catalog) {
    const std::uint32_t version = catalog.formatVersion;
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(17);

    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MediaCatalog\n";
    out << "    fileType=\"" << kFileType << "\"\n";
    out << "    formatVersion=\"" << version << "\"\n";
    out << "    assetId=\"" << escapeXmlAttribute(catalog.assetId) << "\">\n\n";

    out << "    <Images>\n";
    for (const ImageRecord& image : catalog.images) {
        writeImage(out, image, version);
    }
    out << "    </Images>\n\n";

    out << "    <Videos>\n";
    for (const VideoRecord& video : catalog.videos) {
        writeVideo(out, video, version);
    }
    out << "    </Videos>\n\n";

    if (version >= 7) {
        out << "    <TemporalCaptureGrids>\n";
        for (const TemporalCaptureGrid& grid : catalog.temporalCaptureGrids) {
            writeGrid(out, grid);
        }
        out << "    </TemporalCaptureGrids>\n\n";
    }

    if (version >= 3) {
        out << "    <VideoStreams>\n";
        for (const VideoRecord& video : catalog.videos) {
            for (const VideoStreamRecord& stream : video.streams) {
                writeVideoStream(out, video, stream, version);
            }
        }
        out << "    </VideoStreams>\n\n";
    }

    out << "</MediaCatalog>\n";
    return std::move(out).str();
}

std::optional<MediaCatalog> readMediaCatalogXml(std::string_view text) {
    if (!xmlTagsWellFormed(text)) {
        return std::nullopt;
    }
    const std::size_t start = text.find("<MediaCatalog");
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t startTagEnd = text.find('>', start);
    if (startTagEnd == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view startTag = text.substr(start, startTagEnd + 1 - start);
    const std::optional<std::string> fileType = findXmlAttribute(startTag, "fileType");
    const std::optional<std::uint64_t> version64 = readXmlUnsignedAttribute(startTag, "formatVersion");
    std::optional<std::string> assetId = findXmlAttribute(startTag, "assetId");
    if (!fileType || *fileType != kFileType || !version64 || *version64 < 1 || *version64 > 7 || !assetId) {
        return std::nullopt;
    }
    const auto version = static_cast<std::uint32_t>(*version64);

    const std::size_t bodyEnd = text.find("</MediaCatalog>", startTagEnd + 1);
    if (bodyEnd == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view body = text.substr(startTagEnd + 1, bodyEnd - startTagEnd - 1);

    MediaCatalog catalog;
    catalog.assetId = std::move(*assetId);
    catalog.formatVersion = version;

    if (const std::optional<std::string_view> section = findXmlElement(body, "Images", 0)) {
        const std::vector<std::string_view> elements = findSelfClosingXmlElements(*section, "Image");
        catalog.images.reserve(elements.size());
        for (const std::string_view element : elements) {
            if (!readImage(element, version, catalog.images)) {
                return std::nullopt;
            }
        }
    }

    if (const std::optional<std::string_view> section = findXmlElement(body, "Videos", 0)) {
        for (const std::string_view element : findSelfClosingXmlElements(*section, "Video")) {
            std::optional<VideoRecord> video = readVideo(element, version);
            if (!video) {
                return std::nullopt;
            }
            catalog.videos.push_back(std::move(*video));
        }
    }

    if (version >= 3) {
        const std::optional<std::string_view> section = findXmlElement(body, "VideoStreams", 0);
        if (!section) {
            return std::nullopt;
        }
        for (const std::string_view element : findSelfClosingXmlElements(*section, "VideoStream")) {
            if (!readVideoStream(element, catalog.videos)) {
                return std::nullopt;
            }
        }
    }

    if (version == 7) {
        const std::optional<std::string_view> section = findXmlElement(body, "TemporalCaptureGrids", 0);
        if (!section || !readGrids(*section, catalog.temporalCaptureGrids) ||
            !imageCellsNameGridRows(catalog.images, catalog.temporalCaptureGrids)) {
            return std::nullopt;
        }
    }

    if (!domain::validateTemporalImageGrid(catalog.images, catalog.videos, catalog.temporalCaptureGrids).valid) {
        return std::nullopt;
    }
    return catalog;
}

}  // namespace kestrivan::format
