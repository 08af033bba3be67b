#include "project/project_store/splat_store.h"

#include "project/project_format/documents/splat_meta_xml.h"
#include "project/project_format/packs/gaussian_splat_pack.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/project_folder_confinement.h"
#include "project/project_fs/regular_file_read.h"
#include "project/project_fs/sha256.h"
#include "project/project_store/immutable_assets.h"

#include <chrono>
#include <ctime>

namespace kestrivan::store {
namespace {

constexpr char kSplatFolder[] = "assets/s";

std::string utcNow()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::error_code writeErrorOf(const fs::DurableWriteResult& written)
{
    if (written.error.value != 0) {
        return std::error_code(written.error.value, *written.error.category);
    }
    return std::make_error_code(std::errc::io_error);
}

// Writes `bytes` as the content-named file of `kind` and fills `ref` with
// its path relative to the asset root.
bool writeContentFile(const std::filesystem::path& assetRoot, service::ContentFileKind kind, const std::string& bytes,
                      domain::SplatFileRef& ref, std::error_code& ec)
{
    const auto sha = fs::Sha256::hash(bytes.data(), bytes.size());
    const auto relative = std::filesystem::path(kSplatFolder) / service::contentFile(kind, sha, 1);
    const auto written = service::writeImmutableAsset(assetRoot / relative, bytes.data(), bytes.size(), assetRoot);
    if (written.path.empty()) {
        ec = writeErrorOf(written);
        return false;
    }
    ref.path = relative;
    ref.formatVersion = 1;
    ref.sha256 = sha;
    return true;
}

} // namespace

bool isValidProductId(const std::string& id)
{
    if (id.empty() || id.size() > 100) {
        return false;
    }
    for (const char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

domain::AssetRef publishSplat(const std::filesystem::path& assetRoot, const SaveSplatInput& input,
                              std::error_code& ec)
{
    logProjectEvent(assetRoot, "info", "asset.splat_meta.write.start",
                    {{"splat_id", input.id},
                     {"gaussian_pack_path", formatEventPathField(input.gaussianPackPath)},
                     {"gaussian_count", std::to_string(input.gaussianCount)}});
    const auto fail = [&](const char* reason, std::error_code error) {
        ec = error;
        logProjectEvent(assetRoot, "error", "asset.splat_meta.write.fail",
                        {{"splat_id", input.id}, {"reason", reason}, {"error", ec.message()}});
        return domain::AssetRef{};
    };
    const auto invalid = std::make_error_code(std::errc::invalid_argument);
    if (!isValidProductId(input.id)) {
        return fail("invalid_splat_id", invalid);
    }
    if (input.gaussianPackPath.empty()) {
        return fail("missing_gaussian_pack_path", invalid);
    }
    if (input.sourceDepthMapsId.empty() != input.sourceDepthMapsFingerprint.empty()) {
        return fail("incomplete_depth_maps_provenance", invalid);
    }
    std::error_code createError;
    fs::ensureDirectoriesBeneath(assetRoot, assetRoot / kSplatFolder, createError);
    if (createError) {
        return fail("create_splats_dir", createError);
    }

    domain::SplatMeta meta;
    std::error_code readError;
    // The pack is checked (magic, version, sub-header) before anything of it
    // is copied.
    const auto pack = format::readGaussianSplatPack(input.gaussianPackPath);
    const auto packBytes = pack ? fs::readRegularFile(input.gaussianPackPath, readError) : std::nullopt;
    if (!packBytes) {
        return fail("copy_gaussian_pack", invalid);
    }
    std::error_code writeError;
    if (!writeContentFile(assetRoot, service::ContentFileKind::SplatGaussians, *packBytes, meta.gaussians,
                          writeError)) {
        return fail("copy_gaussian_pack", writeError);
    }
    if (!input.deletedMaskPath.empty()) {
        const auto mask = format::readSplatDeletedMask(input.deletedMaskPath);
        const auto maskBytes = mask ? fs::readRegularFile(input.deletedMaskPath, readError) : std::nullopt;
        if (!maskBytes) {
            return fail("copy_deleted_mask", invalid);
        }
        if (!writeContentFile(assetRoot, service::ContentFileKind::DeletionMask, *maskBytes, meta.deletedMask,
                              writeError)) {
            return fail("copy_deleted_mask", writeError);
        }
    }
    if (!input.editLogPath.empty()) {
        const auto logBytes = fs::readRegularFile(input.editLogPath, readError);
        if (!logBytes) {
            return fail("copy_edit_log", readError ? readError : invalid);
        }
        if (!writeContentFile(assetRoot, service::ContentFileKind::SplatEditLog, *logBytes, meta.editLog,
                              writeError)) {
            return fail("copy_edit_log", writeError);
        }
    }

    meta.id = input.id;
    meta.name = input.name;
    meta.sourceAlignmentId = input.sourceAlignmentId;
    meta.sourceAlignmentFingerprint = input.sourceAlignmentFingerprint;
    meta.sourceDepthMapsId = input.sourceDepthMapsId;
    meta.sourceDepthMapsFingerprint = input.sourceDepthMapsFingerprint;
    meta.initializationSource = input.initializationSource;
    meta.algorithm = input.algorithm;
    meta.algorithmVersion = input.algorithmVersion;
    meta.settingsHash = input.settingsHash;
    meta.gaussianCount = input.gaussianCount;
    meta.active = input.active;
    meta.history = input.history;
    if (meta.history.empty()) {
        domain::SplatImpact imported;
        imported.kind = "imported";
        imported.timestampUtc = utcNow();
        imported.gaussianCountAfter = input.gaussianCount;
        imported.parameters = {{"algorithm", input.algorithm},
                               {"algorithm.version", input.algorithmVersion},
                               {"settings.hash", input.settingsHash}};
        meta.history.push_back(std::move(imported));
    }
    const auto text = format::writeSplatMetaXml(meta);
    if (!format::readSplatMetaXml(text)) {
        return fail("write_splat_meta", invalid);
    }
    domain::SplatFileRef metaFile;
    if (!writeContentFile(assetRoot, service::ContentFileKind::SplatMeta, text, metaFile, writeError)) {
        return fail("write_splat_meta", writeError);
    }

    domain::AssetRef ref;
    ref.id = input.id + ".meta";
    ref.kind = kSplatMetaAssetKind;
    ref.path = metaFile.path;
    ref.formatVersion = 1;
    ref.sizeBytes = text.size();
    ref.sha256 = metaFile.sha256;
    logProjectEvent(assetRoot, "info", "asset.splat_meta.write.success",
                    {{"splat_id", input.id},
                     {"meta_path", ref.path.generic_string()},
                     {"meta_sha256", ref.sha256},
                     {"gaussians_sha256", meta.gaussians.sha256}});
    ec.clear();
    return ref;
}

} // namespace kestrivan::store
