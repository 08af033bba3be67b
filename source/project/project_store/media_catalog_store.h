#pragma once

// The media catalogue as immutable, content-named XML assets in "assets/i"
// (the root's "media.catalog.current" reference names the current one), and
// the images' ignored-pixel masks as content-named PNG files in "assets/im".
// Every catalogue change writes a new file; no file is ever removed here.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "project/project_domain/asset_ref.h"
#include "project/project_domain/media_catalog.h"
#include "project/project_format/asset_closure.h"
#include "project/project_domain/root_manifest.h"
#include "project/project_format/asset_location.h"

namespace kestrivan::store {

inline constexpr char kMediaCatalogAssetId[] = "media.catalog.current";

// Where a mask went, in the shape of the image record's ignoredMask* fields;
// all empty (zero) when the write failed.
struct ImageMaskAsset {
    std::filesystem::path path;  // relative to the files folder: "assets/im/<name>"
    std::uint64_t sizeBytes = 0;
    std::string sha256;

    bool operator==(const ImageMaskAsset&) const = default;
};

// Writes a version 7 catalogue as "assets/i/i_<12 hex>_v7.xml" and returns
// the "media.catalog.current" reference to it (kind "media-catalog-assets"
// when an image names a mask or a project-held video frame). Logs its start,
// success and failure. The default reference (empty id) with `ec` set on
// failure: invalid_argument for another catalogue version (nothing logged),
// else the write's error, or io_error when it names none. `ec` is left
// untouched on success. The root is not touched.
domain::AssetRef writeMediaCatalogAsset(const std::filesystem::path& filesDir, const domain::MediaCatalog& catalog,
                                        std::error_code& ec);

// Checks the mask (an 8-bit greyscale PNG of exactly `expectedWidth` x
// `expectedHeight`) and the image id (ASCII letters, digits, "_" and "-"),
// then writes it durably under its content name. `ec` is cleared on success;
// on failure an empty result with `ec` set: invalid_argument for a refused
// id or mask, the write's error (else io_error) for a failed write, io_error
// when the written digest is not the computed one.
ImageMaskAsset writeImageMaskAsset(const std::filesystem::path& filesDir, std::string_view imageId,
                                   const std::uint8_t* pngBytes, std::size_t pngSize, std::uint32_t expectedWidth,
                                   std::uint32_t expectedHeight, std::error_code& ec);

// Gives the new records the ordinals after the catalogue's largest (from 0
// in a catalogue without images), fills empty ids with "img_%010u" of the
// ordinal, and moves them to the end of the catalogue's images.
void appendImagesToCatalog(domain::MediaCatalog& catalog, std::vector<domain::ImageRecord> newImages);

// The issue the asset closure check reports for a file whose bytes are not
// the ones `ref` records: "file_size_mismatch" when the reference records a
// size (not 0) that differs, else "file_sha256_mismatch" when it records a
// digest (not empty) that differs; nothing when the bytes match.
std::optional<AssetClosureIssue> checkBytesAgainstAssetRef(const domain::AssetRef& ref, std::string_view bytes);

// The catalogue named by the root's first "media.catalog.current" reference,
// as version 7, once its bytes are the ones the reference records (as the
// asset closure check verifies them). Nothing with `ec` set:
// no_such_file_or_directory without a reference or when the file does not
// open, invalid_argument when the reference does not resolve inside its
// folder, the file's size or SHA-256 is not the recorded one (then also the
// error event "asset.media_catalog.verify.fail" with the closure issue's
// fields) or the file does not parse, io_error when reading breaks off. `ec`
// is left untouched on success.
std::optional<domain::MediaCatalog> loadCurrentMediaCatalog(const domain::RootManifest& root,
                                                            const AssetReadContext& context, std::error_code& ec);
// The same with the files folder alone (temp-session references do not
// resolve).
std::optional<domain::MediaCatalog> loadCurrentMediaCatalog(const domain::RootManifest& root,
                                                            const std::filesystem::path& filesDir,
                                                            std::error_code& ec);

// Reads a catalogue file of format version 1 to 7 and returns it as version
// 7. Errors as loadCurrentMediaCatalog.
std::optional<domain::MediaCatalog> readMediaCatalogFile(const std::filesystem::path& path, std::error_code& ec);

// Loads the current catalogue (or starts "media_catalog_<hex seconds>"),
// appends copies of `newImages`, writes it, makes it current in `root`,
// stamps savedUtc and saves the root as the next generation, which is
// returned and stored in root.generation. 0 on failure with `ec` set; an
// unreadable current catalogue or a failed catalogue write leaves the root
// untouched.
std::uint64_t appendImagesAndSaveRoot(const std::filesystem::path& filesDir, domain::RootManifest& root,
                                      const std::vector<domain::ImageRecord>& newImages, std::error_code& ec);

}  // namespace kestrivan::store
