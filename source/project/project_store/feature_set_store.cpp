#include "project/project_store/feature_set_store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <span>

#include "project/project_format/documents/feature_set_xml.h"
#include "project/project_format/packs/streaming_keypoint_pack_writer.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_folder_confinement.h"
#include "project/project_fs/sha256.h"
#include "project/project_store/asset_folders.h"
#include "project/project_store/saved_roots.h"
#include "project/project_store/streamed_packs.h"

namespace kestrivan::store {
namespace {

constexpr char kFeatureSetAssetId[] = "feature.set.current";
constexpr char kFeatureSetAssetKind[] = "feature-set";

std::error_code ioError()
{
    return {EIO, std::generic_category()};
}

std::string utcNow()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::array<char, 32> text{};
    std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text.data();
}

// Events go to the asset root's log; the direct-commit form passes none.
class EventSink {
public:
    EventSink(const std::filesystem::path& root, bool enabled) : root_(root), enabled_(enabled) {}

    void operator()(std::string_view level, std::string_view event, std::initializer_list<EventField> fields) const
    {
        if (enabled_) {
            logProjectEvent(root_, level, event, fields);
        }
    }

private:
    const std::filesystem::path& root_;
    bool enabled_;
};

SavedFeatureSetAssets saveFeatureSetAssetsImpl(const std::filesystem::path& assetRoot,
                                               const SaveKeypointsInput& input, std::error_code& ec,
                                               const EventSink& log)
{
    ec.clear();
    log("info", "asset.feature_set.write.start",
        {{"image_block_count", std::to_string(input.images.size())},
         {"algorithm", input.algorithm},
         {"algorithm_version", input.algorithmVersion}});

    const std::filesystem::path relativeFolder = directory(GeneratedAssetKind::Features);
    const std::filesystem::path folder = assetRoot / relativeFolder;
    fs::ensureDirectoriesBeneath(assetRoot, folder, ec);
    if (ec) {
        log("error", "asset.feature_set.write.fail",
            {{"reason", "create_features_dir"}, {"dir", formatEventPathField(folder)}, {"error", ec.message()}});
        return emptySavedFeatureSetAssets();
    }

    unsigned int keypointsFormatVersion = 2;
    const fs::DurableWriteResult pack = writeStreamingKeypointPack(assetRoot, input, ec, keypointsFormatVersion);
    if (pack.path.empty()) {
        ec = ioError();
        log("error", "asset.feature_set.write.fail",
            {{"reason", "write_keypoint_pack"}, {"path", formatEventPathField(pack.path)}, {"error", ec.message()}});
        return emptySavedFeatureSetAssets();
    }
    const std::string packRelative = (relativeFolder / pack.path.filename()).generic_string();
    log("info", "asset.keypoint_pack.write.success",
        {{"path", formatEventPathField(pack.path)},
         {"relative_path", packRelative},
         {"size_bytes", std::to_string(pack.sizeBytes)},
         {"sha256", pack.sha256}});

    domain::FeatureSet featureSet;
    featureSet.id = "featureset_" + pack.sha256.substr(0, 12);
    featureSet.formatVersion = 1;
    featureSet.algorithm = input.algorithm;
    featureSet.algorithmVersion = input.algorithmVersion;
    featureSet.settingsHash = input.settingsHash;
    featureSet.inputFingerprint = input.inputFingerprint;
    featureSet.sfmRequiredKeypointFlags = input.sfmRequiredKeypointFlags;
    featureSet.keypointsPath = packRelative;
    featureSet.keypointsFormatVersion = keypointsFormatVersion;
    featureSet.keypointsSha256 = pack.sha256;
    featureSet.images.reserve(input.images.size());
    for (const SaveKeypointsInput::Image& image : input.images) {
        domain::ImageFeatures features;
        features.imageId = image.imageId;
        features.imageOrdinal = image.imageOrdinal;
        features.keypointCount = static_cast<std::uint32_t>(image.keypoints.size());
        featureSet.images.push_back(std::move(features));
    }

    const std::string text = format::writeFeatureSetXml(featureSet);
    if (text.empty()) {
        // The writer refuses the record (flags above 3, say); an empty file
        // under a content name would be a reference that never loads.
        ec.assign(EINVAL, std::generic_category());
        log("error", "asset.feature_set.write.fail",
            {{"reason", "write_feature_set_xml"}, {"path", formatEventPathField({})}, {"error", ec.message()}});
        return emptySavedFeatureSetAssets();
    }
    const std::string textSha256 = fs::Sha256::hash(text.data(), text.size());
    std::array<char, 128> name{};
    std::snprintf(name.data(), name.size(), "f_%s_v1.xml", textSha256.substr(0, 12).c_str());
    const std::filesystem::path documentPath = folder / name.data();

    const fs::DurableWriteResult document = fs::writeDurable(documentPath, text.data(), text.size(), {}, assetRoot);
    if (document.path.empty()) {
        ec = ioError();
        log("error", "asset.feature_set.write.fail",
            {{"reason", "write_feature_set_xml"}, {"path", formatEventPathField(documentPath)}, {"error", ec.message()}});
        return emptySavedFeatureSetAssets();
    }

    SavedFeatureSetAssets saved;
    saved.ref.id = kFeatureSetAssetId;
    saved.ref.kind = kFeatureSetAssetKind;
    saved.ref.formatVersion = 1;
    saved.ref.path = (relativeFolder / name.data()).generic_string();
    saved.ref.sizeBytes = document.sizeBytes;
    saved.ref.sha256 = document.sha256;
    saved.ref.location = domain::AssetLocationKind::ProjectFiles;
    saved.featureSet = std::move(featureSet);

    log("info", "asset.feature_set.write.success",
        {{"asset_ref", saved.ref.id + ":" + saved.ref.kind},
         {"path", formatEventPathField(documentPath)},
         {"relative_path", saved.ref.path.generic_string()},
         {"image_count", std::to_string(saved.featureSet.images.size())},
         {"size_bytes", std::to_string(saved.ref.sizeBytes)},
         {"sha256", saved.ref.sha256}});
    return saved;
}

} // namespace

SavedFeatureSetAssets emptySavedFeatureSetAssets()
{
    SavedFeatureSetAssets empty;
    empty.featureSet.formatVersion = 1;
    empty.featureSet.keypointsFormatVersion = 2;
    return empty;
}

fs::DurableWriteResult writeStreamingKeypointPack(const std::filesystem::path& assetRoot,
                                                  const SaveKeypointsInput& input, std::error_code& ec,
                                                  unsigned int& formatVersion)
{
    const auto writePayload = [&input, &formatVersion](std::ostream& out) -> std::uint64_t {
        format::StreamingKeypointPackWriter writer(out, input.images.size());
        for (const SaveKeypointsInput::Image& image : input.images) {
            writer.addImage(image.imageOrdinal, std::span<const domain::KeypointRecord>(image.keypoints));
        }
        writer.finish();
        formatVersion = writer.hasSemanticFlags() ? 3U : 2U;
        return writer.offset();
    };
    return writeStreamedPack(assetRoot, static_cast<std::uint32_t>(StreamedPackKind::Keypoints),
                             input.images.size(), writePayload, ec);
}

SavedFeatureSetAssets saveFeatureSetAssets(const std::filesystem::path& assetRoot, const SaveKeypointsInput& input,
                                           std::error_code& ec)
{
    return saveFeatureSetAssetsImpl(assetRoot, input, ec, EventSink(assetRoot, true));
}

std::uint64_t saveFeatureSetAssetsAndCommit(const std::filesystem::path& filesDir, domain::RootManifest& root,
                                            const SaveKeypointsInput& input, std::error_code& ec)
{
    const SavedFeatureSetAssets saved = saveFeatureSetAssetsImpl(filesDir, input, ec, EventSink(filesDir, false));
    if (saved.ref.id.empty()) {
        return 0;
    }
    bool replaced = false;
    for (domain::AssetRef& asset : root.assets) {
        if (asset.id == kFeatureSetAssetId) {
            asset = saved.ref;
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        root.assets.push_back(saved.ref);
    }
    root.savedUtc = utcNow();

    const ProjectRootStore store(filesDir);
    fs::FileIoRetryPolicy policy;
    policy.maxRetries = 3;
    const std::uint64_t generation = writeSavedRoot(store, root, ec, policy);
    if (generation != 0) {
        root.generation = generation;
    }
    return generation;
}

} // namespace kestrivan::store
