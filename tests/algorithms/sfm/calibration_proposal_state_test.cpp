#include "algorithms/sfm/calibration_proposal_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::sfm {
namespace {

using json::JsonError;
using test_support::failedCondition;

MetashapeFrameCalibration frame(double f = 3000.0) {
    MetashapeFrameCalibration calibration;
    calibration.width = 4000;
    calibration.height = 3000;
    calibration.f = f;
    calibration.cx = 2000.0;
    calibration.cy = 1500.0;
    return calibration;
}

CalibrationProposalGroup group(std::int32_t id) {
    CalibrationProposalGroup result;
    result.group_id = id;
    result.before = frame();
    result.candidate = frame();
    result.free_mask[0] = true;  // f may change
    result.eligible = true;
    result.decision = "accepted";
    return result;
}

// Groups 5 and 3; cameras 7 (group 5) and 2 (group 3).
CalibrationProposalState twoGroups() {
    CalibrationProposalState state;
    state.groups = {group(5), group(3)};
    state.groups[0].candidate.f = 3100.0;
    state.cameras = {{7, 5}, {2, 3}};
    return state;
}

TEST(CalibrationProposalState, ValidationReportsTheFirstFailedCheck) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    using Edit = std::function<void(CalibrationProposalState&)>;
    const struct {
        const char* name;
        Edit edit;
        const char* error;
    } cases[] = {
        {"valid", [](CalibrationProposalState&) {}, ""},
        {"no groups", [](CalibrationProposalState& s) { s.groups.clear(); }, "NO_CALIBRATION_PROPOSAL_GROUPS"},
        {"no cameras", [](CalibrationProposalState& s) { s.cameras.clear(); }, "NO_CALIBRATION_PROPOSAL_CAMERAS"},
        {"negative group id", [](CalibrationProposalState& s) { s.groups[1].group_id = -1; },
         "INVALID_CALIBRATION_PROPOSAL_GROUP_ID"},
        {"duplicate group before its frame check",
         [](CalibrationProposalState& s) {
             s.groups[1].group_id = 5;
             s.groups[1].before.width = 0;
         },
         "DUPLICATE_CALIBRATION_PROPOSAL_GROUP"},
        {"before height 0", [](CalibrationProposalState& s) { s.groups[0].before.height = 0; },
         "INVALID_CALIBRATION_PROPOSAL_FRAME"},
        {"candidate f 0", [](CalibrationProposalState& s) { s.groups[0].candidate.f = 0.0; },
         "INVALID_CALIBRATION_PROPOSAL_FRAME"},
        {"fixed NaN is a frame fault, not a change",
         [nan](CalibrationProposalState& s) { s.groups[0].candidate.k2 = nan; }, "INVALID_CALIBRATION_PROPOSAL_FRAME"},
        {"infinite before", [inf](CalibrationProposalState& s) { s.groups[1].before.p4 = inf; },
         "INVALID_CALIBRATION_PROPOSAL_FRAME"},
        {"dimension change", [](CalibrationProposalState& s) { s.groups[0].candidate.width = 3000; },
         "CALIBRATION_PROPOSAL_DIMENSION_CHANGE"},
        {"empty decision", [](CalibrationProposalState& s) { s.groups[1].decision.clear(); },
         "EMPTY_CALIBRATION_PROPOSAL_DECISION"},
        {"fixed k1 moves",
         [](CalibrationProposalState& s) {
             s.groups[1].group_id = 4;
             s.cameras[1].group_id = 4;
             s.groups[1].candidate.k1 = 0.01;
             s.groups[1].candidate.p1 = 0.5;  // later index: not reported
         },
         "FIXED_CALIBRATION_PROPOSAL_DIMENSION_CHANGED:group=4:index=5:before=0.000000:candidate=0.010000"},
        {"free k1 moves freely",
         [](CalibrationProposalState& s) {
             s.groups[1].free_mask[5] = true;
             s.groups[1].candidate.k1 = -123.0;
         },
         ""},
        {"negative camera with unknown group",
         [](CalibrationProposalState& s) { s.cameras.push_back({-1, 99}); },
         "INVALID_OR_DUPLICATE_CALIBRATION_PROPOSAL_CAMERA"},
        {"duplicate camera", [](CalibrationProposalState& s) { s.cameras.push_back({7, 3}); },
         "INVALID_OR_DUPLICATE_CALIBRATION_PROPOSAL_CAMERA"},
        {"unknown group", [](CalibrationProposalState& s) { s.cameras.push_back({9, 8}); },
         "UNKNOWN_CALIBRATION_PROPOSAL_GROUP"},
        {"ineligible group without cameras",
         [](CalibrationProposalState& s) {
             s.groups[0].eligible = false;
             s.cameras[0].group_id = 3;
         },
         "EMPTY_ACTIVE_CALIBRATION_PROPOSAL_GROUP"},
    };
    for (const auto& c : cases) {
        CalibrationProposalState state = twoGroups();
        c.edit(state);
        EXPECT_EQ(validateCalibrationProposalState(state, {}), c.error) << c.name;
    }
}

TEST(CalibrationProposalState, ExpectedImageIdsMustEqualTheCameraSet) {
    const CalibrationProposalState state = twoGroups();  // cameras 7 and 2
    const struct {
        std::vector<std::int32_t> expected;
        const char* error;
    } cases[] = {
        {{}, ""},
        {{2, 7}, ""},
        {{7, 2}, ""},
        {{2, 7, 7}, "CALIBRATION_PROPOSAL_CAMERA_SET_MISMATCH"},
        {{2}, "CALIBRATION_PROPOSAL_CAMERA_SET_MISMATCH"},
        {{2, 8}, "CALIBRATION_PROPOSAL_CAMERA_SET_MISMATCH"},
        {{2, 7, 8}, "CALIBRATION_PROPOSAL_CAMERA_SET_MISMATCH"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validateCalibrationProposalState(state, c.expected), c.error) << c.expected.size();
    }
}

TEST(CalibrationProposalState, CanonicalOrderAndInvalidStatesFailTheCheck) {
    const CalibrationProposalState canonical = canonicalizeCalibrationProposalState(twoGroups(), {});
    ASSERT_EQ(canonical.groups.size(), 2U);
    EXPECT_EQ(canonical.groups[0].group_id, 3);
    EXPECT_EQ(canonical.groups[1].group_id, 5);
    EXPECT_EQ(canonical.groups[1].candidate.f, 3100.0);
    ASSERT_EQ(canonical.cameras.size(), 2U);
    EXPECT_EQ(canonical.cameras[0].image_id, 2);
    EXPECT_EQ(canonical.cameras[1].image_id, 7);

    CalibrationProposalState invalid = twoGroups();
    invalid.cameras.clear();
    EXPECT_EQ(failedCondition([&] { canonicalizeCalibrationProposalState(invalid, {}); }), "error.empty()");
    EXPECT_EQ(failedCondition([&] { calibrationProposalStateToJson(invalid); }), "error.empty()");
    EXPECT_EQ(failedCondition([&] { calibrationProposalStateHash(invalid); }), "error.empty()");
    const std::vector<std::int32_t> wrong = {1};
    EXPECT_EQ(failedCondition([&] { canonicalizeCalibrationProposalState(twoGroups(), wrong); }), "error.empty()");
}

TEST(CalibrationProposalState, DocumentTextIsCanonicalAndSorted) {
    CalibrationProposalState state;
    state.groups = {group(1)};
    state.groups[0].candidate.f = 3300.5;
    state.groups[0].candidate.k1 = 0.0;
    state.groups[0].eligible = false;
    state.groups[0].decision = "kept \"as is\"";
    state.cameras = {{4, 1}, {0, 1}};
    const std::string text = json::dumpCompactJson(calibrationProposalStateToJson(state));
    const std::string before =
        "{\"b1\":0.0,\"b2\":0.0,\"f\":3000.0,\"height\":3000,\"k1\":0.0,\"k2\":0.0,\"k3\":0.0,\"k4\":0.0,"
        "\"p1\":0.0,\"p2\":0.0,\"p3\":0.0,\"p4\":0.0,\"principal_x\":2000.0,\"principal_y\":1500.0,\"width\":4000}";
    const std::string candidate =
        "{\"b1\":0.0,\"b2\":0.0,\"f\":3300.5,\"height\":3000,\"k1\":0.0,\"k2\":0.0,\"k3\":0.0,\"k4\":0.0,"
        "\"p1\":0.0,\"p2\":0.0,\"p3\":0.0,\"p4\":0.0,\"principal_x\":2000.0,\"principal_y\":1500.0,\"width\":4000}";
    EXPECT_EQ(text, "{\"cameras\":[{\"group_id\":1,\"image_id\":0},{\"group_id\":1,\"image_id\":4}],"
                    "\"groups\":[{\"before\":" +
                        before + ",\"candidate\":" + candidate +
                        ",\"decision\":\"kept \\\"as is\\\"\",\"eligible\":false,"
                        "\"free_mask\":[true,false,false,false,false,false,false,false,false,false,false,false,false],"
                        "\"group_id\":1}],\"schema\":\"kestrivan_calibration_proposal_v1\"}");
}

TEST(CalibrationProposalState, DocumentRoundTripGivesTheCanonicalState) {
    CalibrationProposalState state = twoGroups();
    CalibrationProposalGroup& g = state.groups[0];
    g.before.projection = CentralCameraProjection::Equisolid;  // not part of the document
    g.candidate.projection = CentralCameraProjection::Equisolid;
    g.free_mask.fill(true);
    g.candidate.cx = 2000.1;
    g.candidate.k1 = -0.0;
    g.candidate.k2 = 1e-7;
    g.candidate.k3 = 0.30000000000000004;
    g.candidate.p1 = 5e-324;
    g.candidate.b2 = -123456789.125;
    state.groups[1].decision = "caf\xc3\xa9 \xf0\x9f\x98\x80\n";

    const std::vector<std::int32_t> expected = {7, 2};
    const std::string text = json::dumpCompactJson(calibrationProposalStateToJson(state));
    const CalibrationProposalState back = calibrationProposalStateFromJson(json::parseJson(text), expected);

    const CalibrationProposalState canonical = canonicalizeCalibrationProposalState(state, {});
    ASSERT_EQ(back.groups.size(), canonical.groups.size());
    for (std::size_t i = 0; i < back.groups.size(); ++i) {
        const CalibrationProposalGroup& a = back.groups[i];
        const CalibrationProposalGroup& b = canonical.groups[i];
        EXPECT_EQ(a.group_id, b.group_id);
        for (const auto& [read, written] : {std::pair{a.before, b.before}, std::pair{a.candidate, b.candidate}}) {
            EXPECT_EQ(read.projection, CentralCameraProjection::Frame);
            EXPECT_EQ(read.width, written.width);
            EXPECT_EQ(read.height, written.height);
            const double r[] = {read.f,  read.cx, read.cy, read.b1, read.b2, read.k1, read.k2,
                                read.k3, read.k4, read.p1, read.p2, read.p3, read.p4};
            const double w[] = {written.f,  written.cx, written.cy, written.b1, written.b2, written.k1, written.k2,
                                written.k3, written.k4, written.p1, written.p2, written.p3, written.p4};
            for (int j = 0; j < 13; ++j) {
                EXPECT_EQ(r[j], w[j]) << "group " << a.group_id << " intrinsic " << j;
                EXPECT_EQ(std::signbit(r[j]), std::signbit(w[j])) << "group " << a.group_id << " intrinsic " << j;
            }
        }
        EXPECT_EQ(a.free_mask, b.free_mask);
        EXPECT_EQ(a.eligible, b.eligible);
        EXPECT_EQ(a.decision, b.decision);
    }
    ASSERT_EQ(back.cameras.size(), 2U);
    EXPECT_EQ(back.cameras[0].image_id, 2);
    EXPECT_EQ(back.cameras[0].group_id, 3);
    EXPECT_EQ(back.cameras[1].image_id, 7);

    // Writing what was read gives the same text, so the same fingerprint.
    EXPECT_EQ(json::dumpCompactJson(calibrationProposalStateToJson(back)), text);
}

TEST(CalibrationProposalState, HashFollowsTheCanonicalText) {
    const CalibrationProposalState state = twoGroups();
    CalibrationProposalState reordered = state;
    std::swap(reordered.groups[0], reordered.groups[1]);
    std::swap(reordered.cameras[0], reordered.cameras[1]);
    EXPECT_EQ(calibrationProposalStateHash(state), calibrationProposalStateHash(reordered));

    // FNV-1a 64 from 1469598103934665603 over the compact text.
    const std::string text = json::dumpCompactJson(calibrationProposalStateToJson(state));
    std::uint64_t expected = 1469598103934665603ULL;
    for (const unsigned char byte : text) {
        expected = (expected ^ byte) * 1099511628211ULL;
    }
    EXPECT_EQ(calibrationProposalStateHash(state), expected);

    CalibrationProposalState edited = state;
    edited.groups[0].eligible = false;
    EXPECT_NE(calibrationProposalStateHash(edited), calibrationProposalStateHash(state));
    edited = state;
    edited.groups[0].candidate.f = std::nextafter(edited.groups[0].candidate.f, 1e9);
    EXPECT_NE(calibrationProposalStateHash(edited), calibrationProposalStateHash(state));

    // A decision that is not UTF-8 cannot be written, so it has no fingerprint.
    edited = state;
    edited.groups[0].decision = "\xff";
    EXPECT_THROW(calibrationProposalStateHash(edited), JsonError);
}

// Replaces the first occurrence of `from` in `text`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(CalibrationProposalState, MalformedDocumentsAreRejectedWithACode) {
    CalibrationProposalState state;
    state.groups = {group(1)};
    state.cameras = {{0, 1}};
    const std::string valid = json::dumpCompactJson(calibrationProposalStateToJson(state));
    const std::string mask = "[true,false,false,false,false,false,false,false,false,false,false,false,false]";
    // A document whose groups are given between these two parts.
    const std::string shell = "{\"cameras\":[{\"group_id\":1,\"image_id\":0}],\"groups\":";
    const std::string tail = ",\"schema\":\"kestrivan_calibration_proposal_v1\"}";
    const std::vector<std::int32_t> none;
    const std::vector<std::int32_t> otherImages = {0, 1};

    const struct {
        const char* name;
        std::string text;
        const std::vector<std::int32_t>* expected;
        std::string code;
    } cases[] = {
        {"not json", "{\"schema\":", &none, "JSON_SYNTAX_ERROR"},
        {"array at the top", "[" + valid + "]", &none, "CALIBRATION_PROPOSAL_DOCUMENT_WRONG_TYPE"},
        {"no cameras", replaced(valid, "\"cameras\":[{\"group_id\":1,\"image_id\":0}],", ""), &none,
         "CALIBRATION_PROPOSAL_DOCUMENT_MISSING_MEMBER"},
        {"unknown member", replaced(valid, "{\"cameras\"", "{\"extra\":1,\"cameras\""), &none,
         "CALIBRATION_PROPOSAL_DOCUMENT_UNKNOWN_MEMBER"},
        {"other schema", replaced(valid, "proposal_v1", "proposal_v2"), &none,
         "CALIBRATION_PROPOSAL_DOCUMENT_SCHEMA_MISMATCH"},
        {"schema not a string", replaced(valid, "\"kestrivan_calibration_proposal_v1\"", "1"), &none,
         "CALIBRATION_PROPOSAL_DOCUMENT_WRONG_TYPE"},
        {"groups null", shell + "null" + tail, &none, "CALIBRATION_PROPOSAL_DOCUMENT_WRONG_TYPE"},
        {"twelve mask flags", replaced(valid, mask, "[true,false,false,false,false,false,false,false,false,false,false,false]"),
         &none, "CALIBRATION_PROPOSAL_DOCUMENT_FREE_MASK_SIZE"},
        {"mask of numbers", replaced(valid, mask, "[1,0,0,0,0,0,0,0,0,0,0,0,0]"), &none,
         "CALIBRATION_PROPOSAL_DOCUMENT_WRONG_TYPE"},
        {"group id beyond 32 bits", replaced(valid, "\"group_id\":1}],\"schema", "\"group_id\":2147483648}],\"schema"),
         &none, "CALIBRATION_PROPOSAL_DOCUMENT_INTEGER_OUT_OF_RANGE"},
        {"fractional image id", replaced(valid, "\"image_id\":0", "\"image_id\":0.5"), &none,
         "CALIBRATION_PROPOSAL_DOCUMENT_WRONG_TYPE"},
        {"boolean image id", replaced(valid, "\"image_id\":0", "\"image_id\":false"), &none,
         "CALIBRATION_PROPOSAL_DOCUMENT_WRONG_TYPE"},
        {"width as text", replaced(valid, "\"width\":4000", "\"width\":\"4000\""), &none,
         "CALIBRATION_PROPOSAL_DOCUMENT_WRONG_TYPE"},
        {"missing intrinsic", replaced(valid, "\"k3\":0.0,", ""), &none,
         "CALIBRATION_PROPOSAL_DOCUMENT_MISSING_MEMBER"},
        {"focal too large", replaced(valid, "\"f\":3000.0", "\"f\":1e999"), &none, "JSON_NUMBER_NOT_FINITE"},
        {"decision not text", replaced(valid, "\"decision\":\"accepted\"", "\"decision\":[]"), &none,
         "CALIBRATION_PROPOSAL_DOCUMENT_WRONG_TYPE"},
        {"eligible not boolean", replaced(valid, "\"eligible\":true", "\"eligible\":\"yes\""), &none,
         "CALIBRATION_PROPOSAL_DOCUMENT_WRONG_TYPE"},
        {"no groups", shell + "[]" + tail, &none,
         "CALIBRATION_PROPOSAL_DOCUMENT_INVALID_STATE:NO_CALIBRATION_PROPOSAL_GROUPS"},
        {"empty decision", replaced(valid, "\"decision\":\"accepted\"", "\"decision\":\"\""), &none,
         "CALIBRATION_PROPOSAL_DOCUMENT_INVALID_STATE:EMPTY_CALIBRATION_PROPOSAL_DECISION"},
        {"fixed intrinsic moved", replaced(valid, "\"k1\":0.0,\"k2\":0.0,\"k3\":0.0,\"k4\":0.0,\"p1\":0.0,\"p2\":0.0,"
                                                  "\"p3\":0.0,\"p4\":0.0,\"principal_x\":2000.0,\"principal_y\":1500.0,"
                                                  "\"width\":4000},\"decision\"",
                                          "\"k1\":0.5,\"k2\":0.0,\"k3\":0.0,\"k4\":0.0,\"p1\":0.0,\"p2\":0.0,"
                                          "\"p3\":0.0,\"p4\":0.0,\"principal_x\":2000.0,\"principal_y\":1500.0,"
                                          "\"width\":4000},\"decision\""),
         &none,
         "CALIBRATION_PROPOSAL_DOCUMENT_INVALID_STATE:FIXED_CALIBRATION_PROPOSAL_DIMENSION_CHANGED:group=1:index=5:"
         "before=0.000000:candidate=0.500000"},
        {"other expected images", valid, &otherImages,
         "CALIBRATION_PROPOSAL_DOCUMENT_INVALID_STATE:CALIBRATION_PROPOSAL_CAMERA_SET_MISMATCH"},
    };
    for (const auto& c : cases) {
        try {
            calibrationProposalStateFromJson(json::parseJson(c.text), *c.expected);
            ADD_FAILURE() << "accepted: " << c.name;
        } catch (const JsonError& error) {
            EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.what();
        }
    }
    // The unchanged document reads.
    EXPECT_EQ(calibrationProposalStateFromJson(json::parseJson(valid), none).groups.size(), 1U);
}

TEST(CalibrationProposalState, DamagedDocumentsFailOnlyWithTheirCodes) {
    CalibrationProposalState state = twoGroups();
    state.groups[0].decision = "caf\xc3\xa9";
    const std::string valid = json::dumpCompactJson(calibrationProposalStateToJson(state));
    // Reading must either succeed or raise the document error; no other
    // exception (and no runtime check) may escape for any damaged text.
    const auto read = [](const std::string& text) {
        try {
            calibrationProposalStateFromJson(json::parseJson(text), {});
            return std::string("read");
        } catch (const JsonError& error) {
            return error.code();
        } catch (const std::exception& error) {
            return std::string("unexpected: ") + error.what();
        }
    };
    for (std::size_t length = 0; length < valid.size(); ++length) {
        const std::string code = read(valid.substr(0, length));
        EXPECT_TRUE(code != "read" && code.rfind("unexpected", 0) != 0) << length << ": " << code;
    }
    for (std::size_t at = 0; at < valid.size(); ++at) {
        for (const char replacement : {'"', '}', ']', ',', '9', '-', '.', 'e', '\xff', '\0'}) {
            std::string damaged = valid;
            damaged[at] = replacement;
            const std::string code = read(damaged);
            EXPECT_EQ(code.rfind("unexpected", 0), std::string::npos) << at << " '" << replacement << "': " << code;
        }
    }
}

TEST(CalibrationProposalState, AllIntrinsicsFinite) {
    MetashapeFrameCalibration calibration = frame();
    EXPECT_TRUE(allIntrinsicsFinite(calibration));
    calibration.p3 = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(allIntrinsicsFinite(calibration));
    calibration = frame();
    calibration.cy = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(allIntrinsicsFinite(calibration));
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
