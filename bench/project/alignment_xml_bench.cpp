#include "project/project_format/documents/alignment_xml.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

using kestrivan::domain::Alignment;

// 10k poses, 1k calibration groups and 1k owners: a large project's
// alignment, with values that need all 17 digits.
Alignment largeAlignment() {
    Alignment a;
    a.id = "alignment-large";
    a.formatVersion = 2;
    a.algorithm = "incremental";
    a.totalImages = 1000;
    a.alignedImages = 1000;
    a.points3d = 2'000'000;
    a.observations = 9'000'000;
    for (std::uint32_t g = 0; g < 1000; ++g) {
        kestrivan::domain::AlignmentCalibrationGroup group;
        group.id = "camgroup_" + std::to_string(g);
        group.projection = "frame";
        group.width = 6000;
        group.height = 4000;
        group.f = 4321.123456789 + g / 7.0;
        group.principalX = 3000.5 + g / 3.0;
        group.principalY = 2000.25 - g / 9.0;
        group.k1 = -0.0123456789 * (g + 1);
        group.k2 = 0.00098765 / (g + 1);
        group.p1 = 1e-5 * g;
        a.calibrationGroups.push_back(group);
        a.calibrationOwners.push_back({"image_" + std::to_string(g), g, group.id});
    }
    for (std::uint32_t i = 0; i < 10'000; ++i) {
        kestrivan::domain::CameraPose pose;
        pose.imageId = "image_" + std::to_string(i);
        pose.imageOrdinal = i;
        pose.aligned = true;
        pose.cameraGroupId = "camgroup_" + std::to_string(i % 1000);
        pose.qw = 0.7071067F + i * 1e-7F;
        pose.qx = -0.1234567F;
        pose.qy = 0.0123F * static_cast<float>(i % 17);
        pose.qz = 0.5F / static_cast<float>(i + 1);
        pose.tx = 12.345678F * static_cast<float>(i % 31);
        pose.ty = -3.1415926F;
        pose.tz = 1e-3F * static_cast<float>(i);
        pose.reprojectionError = 0.4F + 1e-4F * static_cast<float>(i % 100);
        a.cameraPoses.push_back(pose);
    }
    a.colorSourceType = "rgb";
    a.pointsPack = {"assets/a/points.bin", 1, std::string(64, 'a')};
    a.tracksPack = {"assets/a/tracks.bin", 1, std::string(64, 'b')};
    return a;
}

void BM_AlignmentXmlWrite(benchmark::State& state) {
    const Alignment alignment = largeAlignment();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = kestrivan::format::writeAlignmentXml(alignment);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AlignmentXmlWrite)->Unit(benchmark::kMillisecond);

void BM_AlignmentXmlRead(benchmark::State& state) {
    const std::string text = kestrivan::format::writeAlignmentXml(largeAlignment());
    for (auto _ : state) {
        auto read = kestrivan::format::readAlignmentXml(text);
        if (!read) {
            state.SkipWithError("document did not read back");
            break;
        }
        benchmark::DoNotOptimize(read->cameraPoses.data());
    }
}
BENCHMARK(BM_AlignmentXmlRead)->Unit(benchmark::kMillisecond);

void BM_AlignmentXmlWriteAndReadBack(benchmark::State& state) {
    const Alignment alignment = largeAlignment();
    for (auto _ : state) {
        const auto read = kestrivan::format::readAlignmentXml(kestrivan::format::writeAlignmentXml(alignment));
        if (!read || read->cameraPoses.size() != alignment.cameraPoses.size()) {
            state.SkipWithError("document did not read back");
            break;
        }
        benchmark::DoNotOptimize(read->cameraPoses.data());
    }
}
BENCHMARK(BM_AlignmentXmlWriteAndReadBack)->Unit(benchmark::kMillisecond);

}  // namespace
