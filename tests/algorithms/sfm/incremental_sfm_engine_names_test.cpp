#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/sfm/incremental_sfm_engine_names.h"

namespace kestrivan::algorithms::sfm {
namespace {

template <typename Enum>
Enum code(const std::int32_t value) {
    return static_cast<Enum>(value);
}

TEST(IncrementalSfmEngineNamesTest, EveryCodeHasItsNameAndOthersAreUnknown) {
    struct Case {
        std::int32_t value;
        const char* lifecycle;
        const char* trigger;
        const char* policy;
        const char* profile;
    };
    const std::vector<Case> cases = {
        {0, "reconcile_every_complete_ba", "calibration_scout", "core8", "production_triggs"},
        {1, "restore_after_final_alignment", "periodic", "fixed", "ladder_like"},
        {2, "selected_only", "stall_recovery", "unknown", "unknown"},
        {3, "wide_insertion_restore_after_final_alignment", "final", "unknown", "unknown"},
        {4, "unknown", "unknown", "unknown", "unknown"},
        {-1, "unknown", "unknown", "unknown", "unknown"},
        {-2147483647 - 1, "unknown", "unknown", "unknown", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(toString(code<BoundedTrackLifecycle>(c.value)), c.lifecycle);
        EXPECT_STREQ(toString(code<CompleteBaTrigger>(c.value)), c.trigger);
        EXPECT_STREQ(toString(code<FinalBaIntrinsicsPolicy>(c.value)), c.policy);
        EXPECT_STREQ(toString(code<IncrementalAdmissionProfile>(c.value)), c.profile);
    }
}

TEST(IncrementalSfmEngineNamesTest, LifecycleParserAcceptsExactNamesOnly) {
    const std::vector<std::pair<std::string_view, std::optional<BoundedTrackLifecycle>>> cases = {
        {"reconcile_every_complete_ba", BoundedTrackLifecycle::ReconcileEveryCompleteBa},
        {"restore_after_final_alignment", BoundedTrackLifecycle::RestoreAfterFinalAlignment},
        {"selected_only", BoundedTrackLifecycle::SelectedOnly},
        {"wide_insertion_restore_after_final_alignment", BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment},
        {"Selected_only", std::nullopt},
        {"selected_only ", std::nullopt},
        {" selected_only", std::nullopt},
        {"selected_onl", std::nullopt},
        {"", std::nullopt},
        {"unknown", std::nullopt},
        {std::string_view("selected_only\0x", 15), std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(boundedTrackLifecycleFromString(text), expected);
    }
}

TEST(IncrementalSfmEngineNamesTest, FreeMaskTextJoinsFreeParameterNamesInOrder) {
    const auto mask = [](const std::vector<int>& free) {
        IntrinsicsFreeMask m{};
        for (const int index : free) {
            m[static_cast<std::size_t>(index)] = true;
        }
        return m;
    };
    EXPECT_EQ(freeMaskText(mask({})), "none");
    EXPECT_EQ(freeMaskText(mask({12})), "p4");
    EXPECT_EQ(freeMaskText(mask({0})), "f");
    EXPECT_EQ(freeMaskText(mask({10, 0, 1, 9, 2, 5, 6, 7})), "f,cx,cy,k1,k2,k3,p1,p2");
    EXPECT_EQ(freeMaskText(mask({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})),
              "f,cx,cy,b1,b2,k1,k2,k3,k4,p1,p2,p3,p4");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
