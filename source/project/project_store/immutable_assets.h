#pragma once

// Content-addressed product files: a name made of a kind prefix, the full
// SHA-256 of the content (or of a composed key), a format version and an
// extension, and the write-once rule that goes with such a name: the same
// name is only ever written with the same bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "project/project_fs/atomic_file_ops.h"

namespace kestrivan::service {

// The kinds of content-named file, each with its prefix and extension.
enum class ContentFileKind : std::uint32_t {
    ImageMask = 0,            // "i" ".png"
    DescriptorArchive = 1,    // "d" ".zip"
    DepthMapPack = 2,         // "d" ".qddepth"
    DepthMapSet = 3,          // "d" ".xml"
    PointCloudPack = 4,       // "p" ".qdcloud"
    PointCloudDescriptor = 5, // "p" ".xml"
    SplatGaussians = 6,       // "g" ".bin"
    DeletionMask = 7,         // "m" ".bin"
    SplatEditLog = 8,         // "e" ".bin"
    SplatMeta = 9,            // "s" ".xml"
};

// "<prefix>_<sha>_v<version><extension>", a bare file name. `sha` must be 64
// lower-case hex digits and `kind` one of the enumeration, else a runtime
// check fails.
std::filesystem::path contentFile(ContentFileKind kind, std::string_view sha, unsigned int version);

enum class ImmutableAssetState : std::int32_t {
    Absent = 0,    // nothing at the path
    Identical = 1, // a regular file of the expected size and SHA-256
    Conflict = 2,  // anything else; the error says why
};

// What holds `path` now, compared with the expected content. The path's final
// link is not followed: a link is a conflict. `ec` is cleared for Absent and
// Identical; for Conflict it holds the error met while inspecting, or EEXIST.
ImmutableAssetState inspectImmutableAsset(const std::filesystem::path& path, std::uint64_t expectedSize,
                                          const std::string& expectedSha256, std::error_code& ec);

// Writes `size` bytes once under the content name `path`: an identical file
// already there is reused without writing; any other entry there fails the
// write (empty path, failure "immutable_asset_collision") and is left
// untouched; otherwise the bytes are written durably (and journalled like
// any durable write), failures coming back as the durable write reports them.
fs::DurableWriteResult writeImmutableAsset(const std::filesystem::path& path, const void* bytes, std::size_t size,
                                           const std::filesystem::path& anchor = {});

} // namespace kestrivan::service
