#include "project/project_store/immutable_assets.h"

#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include "base/rassert/rassert.h"
#include "project/project_fs/regular_file_read.h"
#include "project/project_fs/sha256.h"

namespace kestrivan::service {
namespace {

struct ContentFileSpec {
    const char* prefix;
    const char* extension;
};

constexpr std::array<ContentFileSpec, 10> kContentFileSpecs{{
    {"i", ".png"},
    {"d", ".zip"},
    {"d", ".qddepth"},
    {"d", ".xml"},
    {"p", ".qdcloud"},
    {"p", ".xml"},
    {"g", ".bin"},
    {"m", ".bin"},
    {"e", ".bin"},
    {"s", ".xml"},
}};

} // namespace

std::filesystem::path contentFile(ContentFileKind kind, std::string_view sha, unsigned int version)
{
    RASSERT(sha.size() == 64 && sha.find_first_not_of("0123456789abcdef") == std::string_view::npos, sha);
    const auto index = static_cast<std::uint32_t>(kind);
    const char* prefix = index < kContentFileSpecs.size() ? kContentFileSpecs[index].prefix : nullptr;
    const char* extension = index < kContentFileSpecs.size() ? kContentFileSpecs[index].extension : nullptr;
    RASSERT(prefix && extension, index);

    std::string name(prefix);
    name += '_';
    name.append(sha);
    name += "_v";
    name += std::to_string(version);
    name += extension;
    return name;
}

ImmutableAssetState inspectImmutableAsset(const std::filesystem::path& path, std::uint64_t expectedSize,
                                          const std::string& expectedSha256, std::error_code& ec)
{
    ec.clear();
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) {
            ec.clear();
            return ImmutableAssetState::Absent;
        }
        return ImmutableAssetState::Conflict;
    }
    if (status.type() == std::filesystem::file_type::not_found) {
        return ImmutableAssetState::Absent;
    }
    if (status.type() == std::filesystem::file_type::regular) {
        std::error_code sizeError;
        const std::uintmax_t size = std::filesystem::file_size(path, sizeError);
        if (!sizeError && size == expectedSize) {
            std::error_code readError;
            const std::optional<std::string> digest = fs::sha256OfFile(path, readError);
            if (digest && *digest == expectedSha256) {
                return ImmutableAssetState::Identical;
            }
            if (readError) {
                ec = readError;
                return ImmutableAssetState::Conflict;
            }
        } else if (sizeError) {
            ec = sizeError;
            return ImmutableAssetState::Conflict;
        }
    }
    ec.assign(EEXIST, std::generic_category());
    return ImmutableAssetState::Conflict;
}

fs::DurableWriteResult writeImmutableAsset(const std::filesystem::path& path, const void* bytes, std::size_t size,
                                           const std::filesystem::path& anchor)
{
    const std::string sha256 = fs::Sha256::hash(bytes, size);
    std::error_code ec;
    switch (inspectImmutableAsset(path, size, sha256, ec)) {
    case ImmutableAssetState::Identical: {
        fs::DurableWriteResult reused;
        reused.path = path;
        reused.sizeBytes = size;
        reused.sha256 = sha256;
        return reused;
    }
    case ImmutableAssetState::Conflict: {
        fs::DurableWriteResult refused;
        refused.error.operation = "immutable_asset_collision";
        refused.error.path1 = path;
        refused.error.value = ec.value();
        refused.error.category = &ec.category();
        refused.error.message = ec.message();
        return refused;
    }
    case ImmutableAssetState::Absent:
        break;
    }
    return fs::writeDurable(path, bytes, size, {}, anchor);
}

} // namespace kestrivan::service
