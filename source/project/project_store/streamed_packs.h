#pragma once

// Packs too large to hold in memory (keypoints, matches, 3D points, tracks,
// compact coordinates) are streamed by a writer callback into a private
// temporary folder inside their asset folder, then synced, hashed and
// published under a name derived from their content.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <system_error>
#include <vector>

#include "project/project_domain/match_pair.h"
#include "project/project_fs/atomic_file_ops.h"
#include "project/project_store/asset_folders.h"

namespace kestrivan::store {

// Writes the complete pack to the stream (binary, at position 0) and returns
// how many bytes it wrote. It may throw.
using StreamedPackPayloadWriter = std::function<std::uint64_t(std::ostream&)>;

// Streams a pack of `kind` (a StreamedPackKind value) into the kind's folder
// under `storeRoot` and publishes it as <prefix><first 12 hex digits of its
// SHA-256><extension>. The pack is fsynced before the rename and its folder
// after it, so a published name always stands for complete, durable bytes.
// A file already holding that name is adopted when its bytes are identical;
// anything else there gives EEXIST. `itemCount` is only reported in the
// "asset.streaming_pack.finished" event.
//
// Returns the published path (storeRoot / folder / name), the byte count and
// the full digest; on failure every field is empty and `ec` is set (it is
// cleared at entry). A full disk is thrown as the project I/O failure of
// throwProjectIoFailure. A kind above 6, an empty writer, or a writer that
// reports another count than it wrote fail runtime checks. Whatever happens,
// the temporary folder is removed.
fs::DurableWriteResult writeStreamedPack(const std::filesystem::path& storeRoot, std::uint32_t kind,
                                         std::uint64_t itemCount, const StreamedPackPayloadWriter& writePayload,
                                         std::error_code& ec);

// The SHA-256 of a whole file in 64 lower-case hex digits, read in 64 KiB
// chunks; the empty text and EIO when the file cannot be opened or read.
std::string fileHash(const std::filesystem::path& path, std::error_code& ec);

// The matches of one matching stage as a run hands them over.
struct StageMatches {
    std::string stage; // "basic", "coarse" or "fine"
    std::vector<domain::MatchPair> pairs;
};

// The writer callback of a match pack over `stage`'s pairs, in list order.
// It stores the pack's total match count into `totalMatchCount` and returns
// the bytes written. Both references must outlive the callback.
StreamedPackPayloadWriter matchPackPayloadWriter(const StageMatches& stage, std::uint64_t& totalMatchCount);

} // namespace kestrivan::store
