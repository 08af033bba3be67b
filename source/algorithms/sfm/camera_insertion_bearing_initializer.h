#pragma once

// The multi-edge bearing initializer of camera insertion: a candidate
// camera's pose without any triangulated point. Each of a few registered
// anchor images that share tracks with the candidate gives, through a
// two-view relative pose, a candidate rotation and a line from the anchor's
// centre on which the candidate's centre must lie. The rotations are combined
// by a support-weighted medoid and the centre by intersecting the lines.
//
// The relative poses run as indexed jobs on a bounded OpenMP team; each job
// writes only its own slot, and everything after the jobs reads the slots in
// job order, so the result never depends on the number of threads.

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/pairwise_relative_pose_estimation.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/weighted_evidence.h"

namespace kestrivan::algorithms::sfm {

// The correspondences between one anchor image (view a) and the candidate
// (view b). Only one pair list is filled, chosen by `uses_full_sphere`: unit
// bearings when either camera is not a frame camera, else normalized
// coordinates. One evidence item per pair.
struct BearingEdgeCorrespondences {
    bool uses_full_sphere = false;
    std::vector<NormalizedCorrespondence> pinhole_pairs;
    std::vector<BearingCorrespondence> bearing_pairs;
    std::vector<CorrespondenceEvidence> evidence;
};

// The (possibly thinned) correspondences of one anchor's relative pose.
struct BearingAnchorJob {
    std::int32_t anchor_image_id = -1;
    bool uses_full_sphere = false;
    std::vector<NormalizedCorrespondence> pinhole_pairs;
    std::vector<BearingCorrespondence> bearing_pairs;
    std::vector<CorrespondenceEvidence> evidence;
};

// The pairs of the edge's own kind.
std::size_t bearingEdgePairCount(const BearingEdgeCorrespondences& edge) noexcept;

// One edge per anchor image seen by the evidence tracks, keyed by anchor
// image id; tracks and anchor observations are visited in order. The
// candidate and every anchor must have a calibration group (runtime checks).
std::map<std::int32_t, BearingEdgeCorrespondences> collectBearingEdges(
    const CameraInsertionEvidence& evidence,
    const CameraInsertionCalibrationState& calibration);

// The anchors worth a relative pose: at least 8 pairs (whatever the
// configuration, the fewest a robust two-view estimate can stand on) and a
// total evidence weight of at least `min_pair_correspondences`; most pairs
// first, ties by ascending anchor id, at most `maximum_bearing_anchors`.
std::vector<std::int32_t> selectBearingAnchors(const std::map<std::int32_t, BearingEdgeCorrespondences>& edges,
                                               const CameraInsertionInitializerConfig& config);

// The job of one anchor. Edges that carry fiducial or otherwise weighted
// evidence keep every pair, so that no weighted evidence is lost; natural
// edges are thinned to `maximum_pair_correspondences` pairs spread evenly
// over the edge (indices i (n - 1) / (m - 1)). A cap of 1 keeps the first
// pair, a cap below 1 none.
BearingAnchorJob makeBearingAnchorJob(std::int32_t anchor_image_id,
                                      const BearingEdgeCorrespondences& edge,
                                      std::int32_t maximum_pair_correspondences);

// The relative pose of one job turned into the candidate's rotation and the
// line from the anchor's centre towards the candidate. The slot stays
// unfilled when the estimate fails or its support is below
// `minimum_bearing_edge_support`; an accepted anchor that is not registered
// is a broken caller (runtime check).
BearingAnchorSlot solveBearingAnchorJob(const BearingAnchorJob& job,
                                        const std::unordered_map<std::int32_t, RegisteredCamera>& registered,
                                        const CameraInsertionInitializerConfig& config);

// The support-weighted rotation medoid of filled slots and the cluster of
// slots within `cluster_gate_deg` of it. Each slot costs the sum over all
// slots m of max(1, support_m) times the angle to m; the cheapest wins, ties
// keep the earliest. `cluster_max_deg` is -1 for no slots.
struct BearingRotationMedoid {
    std::size_t medoid = 0;
    std::int32_t cluster_size = 0;
    double cluster_max_deg = -1.0;
};
BearingRotationMedoid bearingRotationMedoid(const std::vector<BearingAnchorSlot>& filled, double cluster_gate_deg);

// The widest angle in degrees (0 .. 90) between the lines of any two slots;
// a line and its reverse are the same line. 0 for fewer than two slots.
double maximumAnchorLineAngleDegrees(const std::vector<BearingAnchorSlot>& filled);

// The multi-edge bearing initializer of valid evidence (kind, status code,
// pose and its statistics). `registered` maps image id to registered camera;
// `metric` is the candidate's metric PnP initializer, whose status may be
// rewritten by the cross-initializer ambiguity rule.
CameraInsertionInitializer runMultiEdgeBearingInitializer(
    const CameraInsertionEvidence& evidence,
    const std::unordered_map<std::int32_t, RegisteredCamera>& registered,
    const CameraInsertionCalibrationState& calibration,
    const CameraInsertionInitializerConfig& config,
    CameraInsertionInitializer& metric);

// Two initializers that both found a pose yet disagree in kind of evidence: a
// PnP that explains few of its inputs (support over input weight below
// `minimum_cross_initializer_pnp_inlier_ratio`) and bearing lines that miss
// their intersection by more than
// `maximum_cross_initializer_line_median_scene_scale_ratio` of the anchor
// baseline. Both stay available, both are marked ambiguous.
void applyCrossInitializerAmbiguity(const CameraInsertionInitializerConfig& config,
                                    CameraInsertionInitializer& metric,
                                    CameraInsertionInitializer& bearing);

}  // namespace kestrivan::algorithms::sfm
