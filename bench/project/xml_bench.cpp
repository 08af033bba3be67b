// Write and read figures of the two largest project documents: a media
// catalogue of 10k images and a project root with 10k asset references.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "project/project_domain/media_catalog.h"
#include "project/project_domain/root_manifest.h"
#include "project/project_format/media_catalog_xml.h"
#include "project/project_format/root_manifest_format.h"

namespace {

using namespace kestrivan;

constexpr int kCount = 10000;

std::string hexDigest(int seed) {
    char buffer[65];
    for (int i = 0; i < 64; ++i) {
        buffer[i] = "0123456789abcdef"[(seed * 31 + i * 7) & 15];
    }
    buffer[64] = '\0';
    return buffer;
}

domain::MediaCatalog makeCatalog() {
    domain::MediaCatalog catalog;
    catalog.assetId = "media_catalog_65f1a2b3";
    for (int i = 0; i < kCount; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "img_%010d", i);
        domain::ImageRecord image;
        image.id = id;
        image.ordinal = static_cast<std::uint32_t>(i);
        image.displayName = std::string("IMG_") + std::to_string(i) + ".JPG";
        image.originalPath = "/home/user/Pictures/survey/flight 3/" + image.displayName;
        image.width = 6000;
        image.height = 4000;
        image.fileSizeBytes = 8000000 + static_cast<std::uint64_t>(i);
        image.modifiedUtc = "2024-05-01T10:20:30Z";
        image.contentHash = hexDigest(i);
        if (i % 10 == 0) {
            image.ignoredMaskPath = "assets/im/" + hexDigest(i + 1) + ".png";
            image.ignoredMaskSizeBytes = 4096;
            image.ignoredMaskSha256 = hexDigest(i + 1);
            image.ignoredMaskIgnoredPixels = 1200;
        }
        catalog.images.push_back(image);
    }
    return catalog;
}

domain::RootManifest makeRoot() {
    domain::RootManifest root;
    root.projectUuid = domain::parseUuid("01234567-89ab-cdef-fedc-ba9876543210");
    root.projectName = "Survey";
    root.savedUtc = "2024-05-01T10:20:30Z";
    for (int i = 0; i < kCount; ++i) {
        domain::AssetRef ref;
        ref.id = "splat" + std::to_string(i) + ".meta";
        ref.kind = "splat-meta";
        ref.path = "assets/s/s_" + hexDigest(i).substr(0, 12) + "_v1.xml";
        ref.sizeBytes = 1000 + static_cast<std::uint64_t>(i);
        ref.sha256 = hexDigest(i);
        root.assets.push_back(ref);
    }
    return root;
}

void BM_MediaCatalogWrite10k(benchmark::State& state) {
    const domain::MediaCatalog catalog = makeCatalog();
    for (auto _ : state) {
        std::string text = format::writeMediaCatalogXml(catalog);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_MediaCatalogWrite10k)->Unit(benchmark::kMillisecond);

void BM_MediaCatalogRead10k(benchmark::State& state) {
    const std::string text = format::writeMediaCatalogXml(makeCatalog());
    for (auto _ : state) {
        auto catalog = format::readMediaCatalogXml(text);
        if (!catalog || catalog->images.size() != kCount) {
            state.SkipWithError("catalogue did not read back");
            break;
        }
        benchmark::DoNotOptimize(catalog);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_MediaCatalogRead10k)->Unit(benchmark::kMillisecond);

void BM_RootWrite10kAssets(benchmark::State& state) {
    const domain::RootManifest root = makeRoot();
    for (auto _ : state) {
        std::string text = format::RootManifestFormat::toXml(root);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_RootWrite10kAssets)->Unit(benchmark::kMillisecond);

void BM_RootRead10kAssets(benchmark::State& state) {
    const std::string text = format::RootManifestFormat::toXml(makeRoot());
    for (auto _ : state) {
        auto root = format::RootManifestFormat::fromXml(text);
        if (!root || root->assets.size() != kCount) {
            state.SkipWithError("root did not read back");
            break;
        }
        benchmark::DoNotOptimize(root);
    }
}
BENCHMARK(BM_RootRead10kAssets)->Unit(benchmark::kMillisecond);

}  // namespace
