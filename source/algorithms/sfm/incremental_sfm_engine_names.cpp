#include "algorithms/sfm/incremental_sfm_engine_names.h"

namespace kestrivan::algorithms::sfm {

namespace {

constexpr std::array<const char*, 4> kLifecycleNames = {
    "reconcile_every_complete_ba", "restore_after_final_alignment", "selected_only",
    "wide_insertion_restore_after_final_alignment"};

constexpr std::array<const char*, 4> kTriggerNames = {"calibration_scout", "periodic", "stall_recovery", "final"};

// Codes are compared unsigned so that negative ones fall outside the table.
template <typename Enum, std::size_t N>
const char* nameOf(const std::array<const char*, N>& names, const Enum value) noexcept {
    const auto code = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    return code < names.size() ? names[code] : "unknown";
}

}  // namespace

const char* toString(const BoundedTrackLifecycle lifecycle) noexcept {
    return nameOf(kLifecycleNames, lifecycle);
}

const char* toString(const CompleteBaTrigger trigger) noexcept {
    return nameOf(kTriggerNames, trigger);
}

const char* toString(const FinalBaIntrinsicsPolicy policy) noexcept {
    constexpr std::array<const char*, 2> kNames = {"core8", "fixed"};
    return nameOf(kNames, policy);
}

const char* toString(const IncrementalAdmissionProfile profile) noexcept {
    constexpr std::array<const char*, 2> kNames = {"production_triggs", "ladder_like"};
    return nameOf(kNames, profile);
}

std::optional<BoundedTrackLifecycle> boundedTrackLifecycleFromString(const std::string_view text) noexcept {
    for (std::size_t code = 0; code < kLifecycleNames.size(); ++code) {
        if (text == std::string_view(kLifecycleNames[code])) {
            return static_cast<BoundedTrackLifecycle>(static_cast<std::int32_t>(code));
        }
    }
    return std::nullopt;
}

std::string freeMaskText(const IntrinsicsFreeMask& mask) {
    std::string text;
    for (std::size_t index = 0; index < mask.size(); ++index) {
        if (!mask[index]) {
            continue;
        }
        if (!text.empty()) {
            text += ',';
        }
        text += kMetashapeIntrinsicNames[index];
    }
    return text.empty() ? std::string("none") : text;
}

}  // namespace kestrivan::algorithms::sfm
