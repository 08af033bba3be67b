#include "algorithms/sfm/cheap_evidence_storage.h"

#include <algorithm>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

CheapEvidenceImageTable buildCheapEvidenceImageTable(std::span<const std::int32_t> candidate_image_ids,
                                                     const std::unordered_set<std::int32_t>& registered_image_ids) {
    CheapEvidenceImageTable table;
    for (const std::int32_t id : candidate_image_ids) {
        table.maximum_image_id = std::max<std::int64_t>(table.maximum_image_id, id);
    }
    for (const std::int32_t id : registered_image_ids) {
        table.maximum_image_id = std::max<std::int64_t>(table.maximum_image_id, id);
    }
    if (table.maximum_image_id < 0) {
        return table;
    }
    const std::size_t slots =
        std::min(static_cast<std::size_t>(table.maximum_image_id) + 1U, kCheapImageSlotLimit);
    table.slots.assign(slots, CheapEvidenceImageSlot{});
    for (std::size_t i = 0; i < candidate_image_ids.size(); ++i) {
        const std::int32_t id = candidate_image_ids[i];
        if (id >= 0 && static_cast<std::size_t>(id) < slots) {
            table.slots[static_cast<std::size_t>(id)].candidate_index = static_cast<std::int64_t>(i);
        }
    }
    for (const std::int32_t id : registered_image_ids) {
        if (id >= 0 && static_cast<std::size_t>(id) < slots) {
            table.slots[static_cast<std::size_t>(id)].registered = true;
        }
    }
    return table;
}

CheapConnectivityPlan planCheapConnectivity(std::size_t candidates, std::size_t row_sets, std::size_t copies) {
    RASSERT(row_sets > 0 && copies > 0, row_sets, copies);
    CheapConnectivityPlan plan;
    if (candidates == 0U) {
        plan.within_cap = true;
        return plan;
    }
    const std::size_t words = (candidates + 63U) / 64U;
    plan.words_per_row = words;
    // Divide the cap down instead of multiplying the demand up, so no product
    // can wrap: copies * candidates * row_sets + 1 rows of `words` words.
    if (words > kCheapConnectivityPayloadLimitWords) {
        return plan;
    }
    const std::size_t rows_allowed = kCheapConnectivityPayloadLimitWords / words;
    if (candidates > (rows_allowed - 1U) / row_sets / copies) {
        return plan;
    }
    plan.within_cap = true;
    plan.payload_bytes = (copies * candidates * row_sets + 1U) * words * 8U;
    return plan;
}

}  // namespace kestrivan::algorithms::sfm
