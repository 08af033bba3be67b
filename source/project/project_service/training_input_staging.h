#pragma once

// The private folder a training source freezes its inputs into, and the one
// routine that fills it: a copy that digests the bytes as they pass, checks
// size and SHA-256, never overwrites and leaves the copy read-only.
//
// Inside the folder, "project" stands for the project files folder and
// "working" for the temporary working session folder; each copied asset
// keeps its relative path, so the ordinary asset resolution finds it through
// the owned read context.

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>

#include "project/project_format/asset_location.h"

namespace kestrivan::service {

// The staging part of a training source's state. The caller fills
// `projectContext` (the read context of the open project) before the folder
// is made; destroying the state removes the folder with everything in it.
struct TrainingInputStagingState {
    explicit TrainingInputStagingState(store::AssetReadContext project) : projectContext(std::move(project)) {}
    ~TrainingInputStagingState();

    TrainingInputStagingState(const TrainingInputStagingState&) = delete;
    TrainingInputStagingState& operator=(const TrainingInputStagingState&) = delete;

    store::AssetReadContext projectContext;
    std::optional<std::filesystem::path> stagingFolder;
    std::optional<store::AssetReadContext> ownedContext;
};

// Makes "training_input_<steady ns>_<sequence>" (0700) directly under
// `stagingBase`, or under the system temporary folder when it is empty, and
// records it and the owned read context in `state`. A base inside the
// project files folder or the working session folder fails with 22; 64 names
// that all exist fail with 17; file-system errors come back as they are.
bool makeTrainingInputStaging(TrainingInputStagingState& state, const std::filesystem::path& stagingBase,
                              std::error_code& ec);

using CopyChunkCallback = std::function<void(unsigned long)>;

// Streams `source` to `destination` in 1 MiB chunks, digesting while copying.
// Fails with 125 on a stop, 74 when the destination exists, the source
// changes size or the digest differs (an `expectedSha256` that is not exactly
// 64 lower-case hexadecimal digits never matches; empty skips the check), and
// the system's errno (5 when it is 0) when a stream fails. On success the
// copy is owner-read only (0400). A failed copy leaves what it wrote.
// Exceptions thrown by `onChunk` propagate.
bool copyVerified(const std::filesystem::path& source, const std::filesystem::path& destination,
                  const std::string& expectedSha256, std::stop_token stop, std::error_code& ec,
                  const CopyChunkCallback& onChunk);

}  // namespace kestrivan::service
