#pragma once

// Camera alignments as project assets: saving one (3D point pack, track
// pack, for format version 4 an observation-coordinate keypoint pack, and
// last the alignment document that names them), and loading the root's
// current alignment together with the user's point deletions.

#include "project/project_domain/alignment.h"
#include "project/project_domain/asset_ref.h"
#include "project/project_domain/root_manifest.h"
#include "project/project_format/asset_location.h"
#include "project/project_store/alignment_save_inputs.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace kestrivan::store {

inline constexpr char kCurrentAlignmentAssetId[] = "alignment.current";
inline constexpr char kAlignmentAssetKind[] = "alignment";
inline constexpr char kAlignmentPointDeletionsAssetKind[] = "alignment-point-deletions";
// Followed by the SHA-256 of the alignment's 3D point pack, so a deletion
// asset can never apply to the points of another alignment.
inline constexpr char kAlignmentPointDeletionsIdPrefix[] = "alignment.point-deletions.";

class AlignmentStore {
public:
    // `storeFolder` holds "assets": the project's files folder, or the
    // working-session folder while the project works in one. Its event log
    // receives the store's events.
    explicit AlignmentStore(std::filesystem::path storeFolder) : storeFolder_(std::move(storeFolder)) {}

    [[nodiscard]] const std::filesystem::path& storeFolder() const noexcept { return storeFolder_; }

    // Validates the alignment's structure, then writes the packs and the
    // document, and returns the "alignment.current" reference of the
    // document (which only the caller's root commit makes current). On
    // failure: the empty reference and `ec` set (EINVAL for a refused
    // structure or timing, EOVERFLOW, the folder or pack writer's error, EIO
    // for a failed document write). Packs already published stay; they are
    // named by their content. Exceptions of the readers and pack writers
    // pass through.
    domain::AssetRef saveAlignmentAssets(const StreamedAlignmentInput& input, std::error_code& ec) const;
    // The same through borrowStreamedAlignmentInput.
    domain::AssetRef saveAlignmentAssets(const SaveAlignmentInput& input, std::error_code& ec) const;

private:
    std::filesystem::path storeFolder_;
};

// The root's first "alignment.current" document, parsed, with its point
// deletions attached (pointDeletions / pointDeletionsSha256) after they have
// passed every check of loadAlignmentPointDeletions. Nothing on failure,
// with `ec` set: ENOENT (no such asset, or its file cannot be opened),
// EINVAL (path not resolvable inside its folder, or a document that does not
// parse), or the deletion check's EBADMSG.
std::optional<domain::Alignment> loadCurrentAlignment(const domain::RootManifest& root, const AssetReadContext& context,
                                                      std::error_code& ec);
// The same against the project's files folder alone.
std::optional<domain::Alignment> loadCurrentAlignment(const domain::RootManifest& root,
                                                      const std::filesystem::path& filesDir, std::error_code& ec);

// The user's removal of points from an alignment without rewriting its
// packs, kept in an asset of the root: finds, checks and attaches the
// deletion asset of `alignment`, whose mask is detached first. True when the
// mask is attached or the root holds none; false with EBADMSG when any
// "alignment-point-deletions" asset of the root fails a check (another
// alignment's key, a root before format version 7, size or SHA-256
// mismatch, an undecodable mask, or a second mask for the same key). A
// mask an earlier asset attached stays attached on failure.
bool loadAlignmentPointDeletions(domain::Alignment& alignment, const domain::RootManifest& root,
                                 const AssetReadContext& context, std::error_code& ec);

}  // namespace kestrivan::store
