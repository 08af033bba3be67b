#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/rig_model.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "algorithms/sfm/stream_capture.h"
#include "algorithms/sfm/track_builder.h"

namespace kestrivan::algorithms::sfm {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

FeatureTrack track(std::uint64_t id, std::vector<std::uint64_t> images) {
    FeatureTrack t;
    t.track_id = id;
    for (const std::uint64_t image : images) {
        t.observations.push_back({image, id});
    }
    return t;
}

// Four images: 0 and 1 in group 7 (frame camera, 4000 x 3000), 2 and 3 in
// group 2 (equidistant fisheye, 3000 x 4000). One natural track and one
// fiducial corner track, a rig of two roles over both groups, and the
// adapters built from the state, so everything agrees.
struct Inputs {
    std::vector<FeatureTrack> tracks;
    CovisibilityReport covisibility;
    KeypointMap keypoints;
    SfmCalibrationState state;
    SfmProjectionAdapters adapters;
    RigModel rig;

    Inputs() {
        MetashapeFrameCalibration frame{CentralCameraProjection::Frame, 4000, 3000, 3000.0, 2000.5, 1499.25};
        frame.k1 = -0.05;
        frame.k2 = 0.01;
        MetashapeFrameCalibration fisheye{CentralCameraProjection::Equidistant, 3000, 4000, 1200.0, 1510.0, 1995.0};
        fisheye.k1 = 0.02;
        fisheye.k3 = 0.001;
        fisheye.p1 = 0.0002;
        state.groups = {{7, frame}, {2, fisheye}};
        state.group_by_image = {{0, 7}, {1, 7}, {2, 2}, {3, 2}};
        state.image_extent_by_image = {{0, {4000, 3000}}, {1, {4000, 3000}}, {2, {3000, 4000}}, {3, {3000, 4000}}};
        adapters = buildSfmProjectionAdapters(state, 4, true);

        tracks = {track(0, {0, 1, 2}), track(1, {1, 3})};
        tracks[1].evidence = {CorrespondenceEvidenceSource::FiducialGeometry, 2.0, 5};
        tracks[1].fiducial_family = "aruco_4x4_50";
        tracks[1].fiducial_point_index = 3;
        covisibility = computeCovisibilityReport(tracks, 4, CovisibilityStorage::Dense);
        keypoints.dense_coordinates = {{{10.0, 20.0}}};

        RigDefinition definition;
        definition.rig_id = 0;
        definition.roles = {{0, "left"}, {1, "right"}};
        rig.rigs = {definition};
        rig.captures = {{0, 0, "a", {{0, 0}, {2, 1}}}, {0, 1, "b", {{1, 0}, {3, 1}}}};
    }

    SfmDataset dataset() const {
        SfmDataset d;
        d.image_count = 4;
        d.tracks = &tracks;
        d.covisibility = &covisibility;
        d.keypoints = &keypoints;
        d.calibration_state = &state;
        d.pinhole_calibrations = &adapters.pinhole_by_image;
        d.frame_calibrations = &adapters.metashape_by_image;
        d.rig = &rig;
        d.compatibility_intrinsics = adapters.compatibility_intrinsics;
        return d;
    }
};

using Edit = std::function<void(Inputs&, SfmDataset&)>;

struct Case {
    const char* name;
    Edit edit;
    const char* code;
};

std::string validateEdited(const Edit& edit) {
    Inputs inputs;
    SfmDataset dataset = inputs.dataset();
    edit(inputs, dataset);
    return validateSfmDataset(dataset);
}

TEST(SfmDatasetValidation, AcceptsConsistentInputs) {
    const Case cases[] = {
        {"as built", [](Inputs&, SfmDataset&) {}, ""},
        {"no rig", [](Inputs&, SfmDataset& d) { d.rig = nullptr; }, ""},
        {"empty rig model", [](Inputs& in, SfmDataset&) { in.rig = {}; }, ""},
        {"sparse covisibility",
         [](Inputs& in, SfmDataset&) {
             in.covisibility = computeCovisibilityReport(in.tracks, 4, CovisibilityStorage::Sparse);
         },
         ""},
        // Exact comparison: a zero's sign does not matter.
        {"negative zero in a frame entry", [](Inputs& in, SfmDataset&) { in.adapters.metashape_by_image[3].k2 = -0.0; },
         ""},
        {"negative zero in a pinhole",
         [](Inputs& in, SfmDataset&) {
             in.state.groups[1].calibration.k2 = -0.0;
             in.adapters.metashape_by_image[2].k2 = -0.0;
             in.adapters.metashape_by_image[3].k2 = -0.0;
         },
         ""},
        {"fiducial centre beyond the corners",
         [](Inputs& in, SfmDataset&) {
             in.tracks[1].fiducial_point_index = 4;
             in.tracks[1].fiducial_center = true;
         },
         ""},
        {"fiducial coded point beyond the corners",
         [](Inputs& in, SfmDataset&) {
             in.tracks[1].fiducial_point_index = 17;
             in.tracks[1].fiducial_code_point = true;
         },
         ""},
        // Identity fields mean nothing on a natural track.
        {"natural track with a stray point index",
         [](Inputs& in, SfmDataset&) { in.tracks[0].fiducial_point_index = 9; }, ""},
        {"no tracks", [](Inputs& in, SfmDataset&) { in.tracks.clear(); }, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validateEdited(c.edit), c.code) << c.name;
    }
}

// Each case breaks one thing, listed in the order the checks run; the later
// cases of a step show which of two faults is reported.
TEST(SfmDatasetValidation, NamesTheFirstFailedCheck) {
    const Case cases[] = {
        {"no images", [](Inputs&, SfmDataset& d) { d.image_count = 0; }, "NO_SFM_IMAGES"},
        {"negative image count before missing parts",
         [](Inputs&, SfmDataset& d) {
             d = SfmDataset{};
             d.image_count = -3;
         },
         "NO_SFM_IMAGES"},
        {"tracks", [](Inputs&, SfmDataset& d) { d.tracks = nullptr; }, "MISSING_SFM_TRACKS"},
        {"tracks before covisibility",
         [](Inputs&, SfmDataset& d) {
             d.covisibility = nullptr;
             d.tracks = nullptr;
         },
         "MISSING_SFM_TRACKS"},
        {"covisibility", [](Inputs&, SfmDataset& d) { d.covisibility = nullptr; }, "MISSING_SFM_COVISIBILITY"},
        {"keypoints", [](Inputs&, SfmDataset& d) { d.keypoints = nullptr; }, "MISSING_SFM_KEYPOINTS"},
        {"calibration state", [](Inputs&, SfmDataset& d) { d.calibration_state = nullptr; },
         "MISSING_SFM_CALIBRATION_STATE"},
        {"pinholes", [](Inputs&, SfmDataset& d) { d.pinhole_calibrations = nullptr; },
         "MISSING_SFM_PINHOLE_CALIBRATIONS"},
        {"frame calibrations", [](Inputs&, SfmDataset& d) { d.frame_calibrations = nullptr; },
         "MISSING_SFM_FRAME_CALIBRATIONS"},
        {"covisibility of another image count",
         [](Inputs& in, SfmDataset&) {
             in.covisibility = computeCovisibilityReport(in.tracks, 5, CovisibilityStorage::Dense);
         },
         "SFM_COVISIBILITY_SIZE_MISMATCH"},
        {"covisibility matrix of another size",
         [](Inputs& in, SfmDataset&) { in.covisibility.covisibility_matrix.resize(15); },
         "SFM_COVISIBILITY_SIZE_MISMATCH"},
        {"covisibility before the calibration state",
         [](Inputs& in, SfmDataset&) {
             in.covisibility = computeCovisibilityReport({}, 3, CovisibilityStorage::Dense);
             in.state.groups.clear();
         },
         "SFM_COVISIBILITY_SIZE_MISMATCH"},
        {"calibration state code passed on", [](Inputs& in, SfmDataset&) { in.state.group_by_image[3] = 9; },
         "UNKNOWN_SFM_IMAGE_CALIBRATION_GROUP"},
        {"calibration state for fewer images",
         [](Inputs& in, SfmDataset&) { in.state.image_extent_by_image.erase(3); }, "SFM_IMAGE_EXTENT_SIZE_MISMATCH"},
        {"pinhole count", [](Inputs& in, SfmDataset&) { in.adapters.pinhole_by_image.erase(3); },
         "SFM_PINHOLE_CALIBRATION_SIZE_MISMATCH"},
        {"frame count", [](Inputs& in, SfmDataset&) { in.adapters.metashape_by_image.erase(3); },
         "SFM_FRAME_CALIBRATION_SIZE_MISMATCH"},
        {"pinhole key gap",
         [](Inputs& in, SfmDataset&) {
             in.adapters.pinhole_by_image[9] = in.adapters.pinhole_by_image.at(2);
             in.adapters.pinhole_by_image.erase(2);
         },
         "MISSING_OR_INVALID_SFM_PINHOLE_CALIBRATION"},
        {"pinhole focal zero", [](Inputs& in, SfmDataset&) { in.adapters.pinhole_by_image[1].f = 0.0; },
         "MISSING_OR_INVALID_SFM_PINHOLE_CALIBRATION"},
        {"pinhole focal infinite", [](Inputs& in, SfmDataset&) { in.adapters.pinhole_by_image[1].f = kInf; },
         "MISSING_OR_INVALID_SFM_PINHOLE_CALIBRATION"},
        {"pinhole k2 NaN", [](Inputs& in, SfmDataset&) { in.adapters.pinhole_by_image[2].k2 = kNaN; },
         "MISSING_OR_INVALID_SFM_PINHOLE_CALIBRATION"},
        {"pinhole one step off its group",
         [](Inputs& in, SfmDataset&) {
             double& cy = in.adapters.pinhole_by_image[2].cy;
             cy = std::nextafter(cy, 0.0);
         },
         "SFM_PINHOLE_CALIBRATION_GROUP_MISMATCH"},
        {"pinhole k2 off its group", [](Inputs& in, SfmDataset&) { in.adapters.pinhole_by_image[3].k2 = 1e-3; },
         "SFM_PINHOLE_CALIBRATION_GROUP_MISMATCH"},
        {"pinhole of the other group",
         [](Inputs& in, SfmDataset&) { in.adapters.pinhole_by_image[1] = in.adapters.pinhole_by_image.at(2); },
         "SFM_PINHOLE_CALIBRATION_GROUP_MISMATCH"},
        {"frame key gap",
         [](Inputs& in, SfmDataset&) {
             in.adapters.metashape_by_image[9] = in.adapters.metashape_by_image.at(3);
             in.adapters.metashape_by_image.erase(3);
         },
         "MISSING_SFM_FRAME_CALIBRATION"},
        {"frame entry not centred",
         [](Inputs& in, SfmDataset&) { in.adapters.metashape_by_image[1].cx = 2000.5; },
         "SFM_FRAME_CALIBRATION_GROUP_MISMATCH"},
        {"frame entry of the other group",
         [](Inputs& in, SfmDataset&) { in.adapters.metashape_by_image[1] = in.adapters.metashape_by_image.at(2); },
         "SFM_FRAME_CALIBRATION_GROUP_MISMATCH"},
        // Every check of one image runs before the next image is looked at.
        {"image 1's frame before image 2's pinhole",
         [](Inputs& in, SfmDataset&) {
             in.adapters.metashape_by_image[1].p4 = 1e-9;
             in.adapters.pinhole_by_image[2].f = -1.0;
         },
         "SFM_FRAME_CALIBRATION_GROUP_MISMATCH"},
        {"image 1's pinhole before image 2's frame",
         [](Inputs& in, SfmDataset&) {
             in.adapters.metashape_by_image[2].p4 = 1e-9;
             in.adapters.pinhole_by_image[1].f = -1.0;
         },
         "MISSING_OR_INVALID_SFM_PINHOLE_CALIBRATION"},
        // Without frame calibrations only plain frame groups are allowed.
        {"pinhole-only run with a fisheye group",
         [](Inputs& in, SfmDataset&) { in.adapters.metashape_by_image.clear(); },
         "SFM_PINHOLE_CALIBRATION_GROUP_MISMATCH"},
        {"pinhole-only run with a tangential term",
         [](Inputs& in, SfmDataset&) {
             in.adapters.metashape_by_image.clear();
             MetashapeFrameCalibration& fisheye = in.state.groups[1].calibration;
             fisheye.projection = CentralCameraProjection::Frame;
             fisheye.k3 = 0.0;
             fisheye.p1 = 0.0;
             in.state.groups[0].calibration.p3 = 1e-6;
         },
         "SFM_PINHOLE_CALIBRATION_GROUP_MISMATCH"},
        {"compatibility pinhole of another image",
         [](Inputs& in, SfmDataset& d) { d.compatibility_intrinsics = in.adapters.pinhole_by_image.at(2); },
         "SFM_COMPATIBILITY_INTRINSICS_MISMATCH"},
        {"compatibility k2 off", [](Inputs&, SfmDataset& d) { d.compatibility_intrinsics.k2 += 1e-12; },
         "SFM_COMPATIBILITY_INTRINSICS_MISMATCH"},
        {"compatibility before the rig",
         [](Inputs& in, SfmDataset& d) {
             d.compatibility_intrinsics.f = 1.0;
             in.rig.rigs.clear();
         },
         "SFM_COMPATIBILITY_INTRINSICS_MISMATCH"},
        {"rig code passed on", [](Inputs& in, SfmDataset&) { in.rig.rigs.clear(); },
         "RIG_CAPTURES_WITHOUT_DEFINITIONS"},
        // The rig sees the state's ownership: swapping the roles of one
        // capture puts one role into both groups.
        {"rig role over two calibration groups",
         [](Inputs& in, SfmDataset&) { in.rig.captures[1].images = {{1, 1}, {3, 0}}; },
         "RIG_ROLE_CALIBRATION_OWNERSHIP_MISMATCH"},
        {"rig before the tracks",
         [](Inputs& in, SfmDataset&) {
             in.rig.rigs.clear();
             in.tracks[0].evidence.weight = 2.0;
         },
         "RIG_CAPTURES_WITHOUT_DEFINITIONS"},
        {"natural evidence of weight 2", [](Inputs& in, SfmDataset&) { in.tracks[0].evidence.weight = 2.0; },
         "SFM_TRACK_EVIDENCE_INVALID"},
        {"fiducial evidence without a group", [](Inputs& in, SfmDataset&) { in.tracks[1].evidence.semantic_group = 0; },
         "SFM_TRACK_EVIDENCE_INVALID"},
        {"fiducial track without a family", [](Inputs& in, SfmDataset&) { in.tracks[1].fiducial_family.clear(); },
         "SFM_FIDUCIAL_TRACK_IDENTITY_INVALID"},
        {"fiducial corner index 4", [](Inputs& in, SfmDataset&) { in.tracks[1].fiducial_point_index = 4; },
         "SFM_FIDUCIAL_TRACK_IDENTITY_INVALID"},
        {"observation in image image_count",
         [](Inputs& in, SfmDataset&) { in.tracks[1].observations.push_back({4, 0}); },
         "SFM_TRACK_IMAGE_OUT_OF_RANGE"},
        {"observation far out of range",
         [](Inputs& in, SfmDataset&) {
             in.tracks[0].observations.push_back({std::numeric_limits<std::uint64_t>::max(), 0});
         },
         "SFM_TRACK_IMAGE_OUT_OF_RANGE"},
        {"a track's evidence before its images",
         [](Inputs& in, SfmDataset&) {
             in.tracks[1].observations.push_back({4, 0});
             in.tracks[1].evidence.weight = 0.0;
         },
         "SFM_TRACK_EVIDENCE_INVALID"},
        {"a track's identity before its images",
         [](Inputs& in, SfmDataset&) {
             in.tracks[1].observations.push_back({4, 0});
             in.tracks[1].fiducial_family.clear();
         },
         "SFM_FIDUCIAL_TRACK_IDENTITY_INVALID"},
        {"an earlier track's images before a later track's evidence",
         [](Inputs& in, SfmDataset&) {
             in.tracks[0].observations.push_back({4, 0});
             in.tracks[1].evidence.weight = 0.0;
         },
         "SFM_TRACK_IMAGE_OUT_OF_RANGE"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validateEdited(c.edit), c.code) << c.name;
    }
}

TEST(SfmDatasetValidation, PinholeOnlyRunOfPlainFrameGroupsIsValid) {
    Inputs inputs;
    MetashapeFrameCalibration& fisheye = inputs.state.groups[1].calibration;
    fisheye.projection = CentralCameraProjection::Frame;
    fisheye.k3 = 0.0;
    fisheye.p1 = -0.0;
    inputs.adapters = buildSfmProjectionAdapters(inputs.state, 4, false);
    ASSERT_TRUE(inputs.adapters.metashape_by_image.empty());
    EXPECT_EQ(validateSfmDataset(inputs.dataset()), "");
}

// The admission names the first differing field of image 1 (group 7:
// 4000 x 3000, f 3000, cx 2000.5, cy 1499.25, k1 -0.05, k2 0.01) in one line
// of 17 significant digits, on the error stream and to an installed sink.
TEST(SfmDatasetValidation, FrameAdmissionLineNamesTheFirstDifferingField) {
    const std::string prefix =
        "[sfm-dataset] stage=calibration_admission reason=SFM_FRAME_CALIBRATION_GROUP_MISMATCH image=1 group=7 ";
    const std::string policy = " representation=metashape_centered policy=exact_forward ";
    const struct {
        const char* name;
        std::function<void(MetashapeFrameCalibration&)> edit;
        std::string line;
    } cases[] = {
        {"cx left uncentred", [](MetashapeFrameCalibration& c) { c.cx = 2000.5; },
         prefix + "field=cx" + policy + "canonical=2000.5 expected=0.5 actual=2000.5 abs_delta=2000 actual_finite=1\n"},
        {"f NaN", [](MetashapeFrameCalibration& c) { c.f = kNaN; },
         prefix + "field=f" + policy + "canonical=3000 expected=3000 actual=nan abs_delta=nan actual_finite=0\n"},
        {"p4 infinite", [](MetashapeFrameCalibration& c) { c.p4 = kInf; },
         prefix + "field=p4" + policy + "canonical=0 expected=0 actual=inf abs_delta=inf actual_finite=0\n"},
        {"projection of a fisheye",
         [](MetashapeFrameCalibration& c) { c.projection = CentralCameraProjection::Equidistant; },
         prefix + "field=projection" + policy + "canonical=0 expected=0 actual=1 abs_delta=1 actual_finite=1\n"},
        {"width", [](MetashapeFrameCalibration& c) { c.width = 4001; },
         prefix + "field=width" + policy + "canonical=4000 expected=4000 actual=4001 abs_delta=1 actual_finite=1\n"},
        {"first of two fields",
         [](MetashapeFrameCalibration& c) {
             c.k2 = 0.5;
             c.cy = 1499.25;
         },
         prefix + "field=cy" + policy +
             "canonical=1499.25 expected=-0.75 actual=1499.25 abs_delta=1500 actual_finite=1\n"},
        {"one step off", [](MetashapeFrameCalibration& c) { c.k1 = std::nextafter(c.k1, 0.0); },
         prefix + "field=k1" + policy +
             "canonical=-0.050000000000000003 expected=-0.050000000000000003 actual=-0.049999999999999996 "
             "abs_delta=6.9388939039072284e-18 actual_finite=1\n"},
    };
    for (const auto& c : cases) {
        Inputs inputs;
        c.edit(inputs.adapters.metashape_by_image[1]);
        std::string sinkText;
        std::string streamText;
        std::string code;
        {
            const ScopedSfmLogSink sink([&sinkText](std::string_view text) { sinkText += text; });
            const testing::StreamCapture capture(std::cerr);
            code = validateSfmDataset(inputs.dataset());
            streamText = capture.text();
        }
        EXPECT_EQ(code, "SFM_FRAME_CALIBRATION_GROUP_MISMATCH") << c.name;
        EXPECT_EQ(streamText, c.line) << c.name;
        EXPECT_EQ(sinkText, c.line) << c.name;
    }
}

TEST(SfmDatasetValidation, WritesNothingUnlessAdmissionFails) {
    const Edit edits[] = {
        [](Inputs&, SfmDataset&) {},
        [](Inputs& in, SfmDataset&) { in.adapters.pinhole_by_image[1].cx = 0.0; },
        [](Inputs& in, SfmDataset&) { in.tracks[0].evidence.weight = 2.0; },
    };
    for (const Edit& edit : edits) {
        const testing::StreamCapture capture(std::cerr);
        validateEdited(edit);
        EXPECT_EQ(capture.text(), "");
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
