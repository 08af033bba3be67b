#pragma once

// Streaming the verified pairs of one matching stage of the current match
// bundle to a worker while the project stays open for other work: the
// pairs are provisional until a closing fence proves the project did not
// change during the read.

#include "project/project_domain/asset_ref.h"
#include "project/project_domain/match_pair.h"
#include "project/project_store/stage_match_reader.h"

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kestrivan::service {

class ProjectService;
struct ProjectReadSnapshot;

// Hands each verified pair of `stage` ("basic", "coarse" or "fine") to
// `visitor`, in shard order. An empty result means that no delivered pair
// may be used; `ec` then says why (22 for a bad request, which is not
// logged; 125 for cancellation; the reader's or 74 otherwise).
std::optional<store::StageMatchReadStats> readStageMatchPairs(
    ProjectService& service, const std::string& stage, const std::function<bool(domain::MatchPair&&)>& visitor,
    std::error_code& ec, const std::function<bool()>& canceled);

// True only when the file of the pinned root row `row` (resolved through
// the snapshot's read context) has exactly the row's size and SHA-256.
// `buffer` is the reused hash buffer; its size is the chunk size.
bool verifyPinnedDescriptorFile(const ProjectReadSnapshot& snapshot, const domain::AssetRef& row,
                                std::vector<char>& buffer, std::error_code& ec,
                                const std::function<bool()>& canceled);

} // namespace kestrivan::service
