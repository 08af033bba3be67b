#include "algorithms/markers/fiducial_sfm_evidence.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include <Eigen/Dense>

#include "algorithms/weighted_evidence.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::markers {
namespace {

constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

// FNV-style mixing of a value's 8 bytes, least significant first.
void mix(std::uint64_t& h, std::uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) {
        h = (h ^ ((value >> (8 * byte)) & 0xFFU)) * kFnvPrime;
    }
}
void mix(std::uint64_t& h, double value) { mix(h, std::bit_cast<std::uint64_t>(value)); }
void mix(std::uint64_t& h, FiducialFamily family) {
    mix(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(family))));
}

bool finitePoint(const FiducialImagePoint& point) { return std::isfinite(point.x) && std::isfinite(point.y); }

enum class PointKind { SquareCorner, CircularCenter, CodeCorner };

struct MarkerPoint {
    PointKind kind;
    std::uint8_t index;  // corner 0..3 or semantic index
    double weight;
    std::array<double, 2> canonical{0.0, 0.0};
};

const FiducialCodeCorner* findCodeCorner(const FiducialEvidenceInput& detection, std::uint8_t semantic_index) {
    const auto found = std::find_if(detection.code_corners.begin(), detection.code_corners.end(),
                                    [semantic_index](const FiducialCodeCorner& corner) {
                                        return corner.semantic_index == semantic_index;
                                    });
    return found == detection.code_corners.end() ? nullptr : &*found;
}

// Where a detection sees a marker point; null when it does not see it.
const FiducialImagePoint* pointIn(const FiducialEvidenceInput& detection, const MarkerPoint& point) {
    switch (point.kind) {
        case PointKind::SquareCorner:
            return &detection.corners[point.index];
        case PointKind::CircularCenter:
            return &detection.center;
        case PointKind::CodeCorner: {
            const FiducialCodeCorner* corner = findCodeCorner(detection, point.index);
            return corner != nullptr ? &corner->point : nullptr;
        }
    }
    return nullptr;
}

// The semantic indices that every detection with code corners carries, and
// how many detections took part.
std::set<std::uint8_t> sharedCodeCornerIndices(const std::vector<FiducialEvidenceInput>& detections,
                                              std::size_t& participants) {
    std::set<std::uint8_t> shared;
    participants = 0;
    for (const FiducialEvidenceInput& detection : detections) {
        if (detection.code_corners.empty()) {
            continue;
        }
        std::set<std::uint8_t> indices;
        for (const FiducialCodeCorner& corner : detection.code_corners) {
            indices.insert(corner.semantic_index);
        }
        if (participants == 0U) {
            shared = std::move(indices);
        } else {
            std::set<std::uint8_t> both;
            std::set_intersection(shared.begin(), shared.end(), indices.begin(), indices.end(),
                                  std::inserter(both, both.end()));
            shared = std::move(both);
        }
        ++participants;
    }
    return shared;
}

using Position = std::array<double, 3>;

// What the verified tracks of one marker identity placed.
struct GeometryDraft {
    std::optional<Position> center;
    std::array<std::optional<Position>, 4> corners;
    std::map<std::uint8_t, Position> semantic_points;
    std::map<std::uint8_t, std::array<double, 2>> canonical_points;
};

// Family key, tag id, moment: std::string orders the key byte by byte as
// unsigned bytes, a proper prefix first.
using IdentityKey = std::tuple<std::string, std::uint32_t, std::int32_t>;

// The middle of a QR code from its semantic points. The code's canonical
// coordinates run from -1 to 1 across it, so the affine map
// P(u, v) = C + u Eu + v Ev fitted by least squares puts the middle at C.
// Normal equations: with a = (1, u, v) and b the position, N = sum a a^T and
// R = sum a b^T; the rows of N^-1 R are C, Eu and Ev. Fewer than three
// points, or all on one canonical line, leave N rank deficient: no centre.
std::optional<Position> fitQrCentre(const GeometryDraft& draft) {
    Eigen::Matrix3d normal = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d right = Eigen::Matrix3d::Zero();
    for (const auto& [index, position] : draft.semantic_points) {
        const std::array<double, 2>& canonical = draft.canonical_points.at(index);
        const Eigen::Vector3d a(1.0, canonical[0], canonical[1]);
        const Eigen::Vector3d b(position[0], position[1], position[2]);
        normal += a * a.transpose();
        right += a * b.transpose();
    }
    const Eigen::FullPivLU<Eigen::Matrix3d> lu(normal);
    if (lu.rank() < 3) {
        return std::nullopt;
    }
    const Eigen::Matrix3d map = lu.solve(right);
    return Position{map(0, 0), map(0, 1), map(0, 2)};
}

template <typename MomentLookup>
OptimizedFiducialGeometries extractOptimizedFiducialGeometriesImpl(
    const std::vector<sfm::FeatureTrack>& tracks,
    const std::vector<sfm::TriangulatedPoint>& points,
    const std::vector<int>& final_ba_verified_track_ids,
    std::size_t original_id_extent,
    const MomentLookup& momentForTrack,
    int moment_count) {
    RASSERT(moment_count > 0 && original_id_extent != 0U && std::is_sorted(final_ba_verified_track_ids.begin(), final_ba_verified_track_ids.end()) && std::adjacent_find(final_ba_verified_track_ids.begin(), final_ba_verified_track_ids.end()) == final_ba_verified_track_ids.end(),
            moment_count, original_id_extent, final_ba_verified_track_ids.size());
    OptimizedFiducialGeometries result;

    std::map<int, const sfm::TriangulatedPoint*> point_by_track;
    for (const sfm::TriangulatedPoint& point : points) {
        const bool inserted = point_by_track.emplace(point.track_id, &point).second;
        RASSERT(inserted, point.track_id, points.size());
    }
    const std::set<int> verified(final_ba_verified_track_ids.begin(), final_ba_verified_track_ids.end());

    std::map<IdentityKey, GeometryDraft> drafts;
    for (const sfm::FeatureTrack& track : tracks) {
        if (track.evidence.source != CorrespondenceEvidenceSource::FiducialGeometry) {
            continue;
        }
        ++result.fiducial_track_count;
        RASSERT(track.track_id < original_id_extent && track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
                track.track_id, original_id_extent);
        const int moment = momentForTrack(track.track_id);
        RASSERT(moment >= 0 && moment < moment_count && !track.fiducial_family.empty(), track.track_id, moment,
                moment_count, track.fiducial_family);
        const int id = static_cast<int>(track.track_id);
        if (verified.count(id) == 0U) {
            continue;
        }
        const auto point = point_by_track.find(id);
        RASSERT(point != point_by_track.end() && point->second != nullptr, track.track_id, point_by_track.size());
        const Position& xyz = point->second->xyz;
        RASSERT(std::all_of(xyz.cbegin(), xyz.cend(), [](const double value) { return std::isfinite(value); }),
                track.track_id, xyz[0], xyz[1], xyz[2]);
        ++result.verified_point_count;

        const auto tag_id = static_cast<std::uint32_t>(track.fiducial_marker_id);
        GeometryDraft& draft = drafts[IdentityKey{track.fiducial_family, tag_id, moment}];
        if (track.fiducial_center) {
            RASSERT(!draft.center.has_value(), track.fiducial_family, tag_id, moment);
            draft.center = xyz;
        } else if (track.fiducial_code_point) {
            const std::uint8_t index = track.fiducial_point_index;
            draft.canonical_points.emplace(index, track.fiducial_canonical_xy);
            const bool inserted = draft.semantic_points.emplace(index, xyz).second;
            RASSERT(inserted, track.fiducial_family, tag_id, moment, index, draft.semantic_points.size());
        } else {
            const std::size_t corner = track.fiducial_point_index;
            RASSERT(corner < draft.corners.size() && !draft.corners.at(corner).has_value(), track.fiducial_family,
                    tag_id, moment, corner);
            draft.corners.at(corner) = xyz;
        }
    }

    result.geometries.reserve(drafts.size());
    for (const auto& [key, draft] : drafts) {
        OptimizedFiducialGeometry geometry;
        geometry.family = std::get<0>(key);
        geometry.tag_id = std::get<1>(key);
        geometry.moment_id = std::get<2>(key);
        bool all_corners = true;
        for (std::size_t corner = 0; corner < draft.corners.size(); ++corner) {
            if (draft.corners[corner].has_value()) {
                geometry.corners[corner] = *draft.corners[corner];
                geometry.corner_mask = static_cast<std::uint8_t>(geometry.corner_mask | (1U << corner));
            } else {
                all_corners = false;
            }
        }
        const auto take_semantic_points = [&geometry, &draft]() {
            for (const auto& [index, position] : draft.semantic_points) {
                geometry.semantic_corners.push_back({index, position});
            }
        };
        if (all_corners) {
            // A square's corners outrank any centre track; the sum's order
            // is fixed so the centre is reproducible to the bit.
            for (std::size_t axis = 0; axis < 3; ++axis) {
                double sum = 0.0;
                for (const std::optional<Position>& corner : draft.corners) {
                    sum += 0.25 * (*corner)[axis];
                }
                geometry.center[axis] = sum;
            }
        } else if (draft.center.has_value()) {
            geometry.center = *draft.center;
            take_semantic_points();
        } else {
            std::optional<Position> fitted;
            if (geometry.family == "qr" && !draft.semantic_points.empty()) {
                fitted = fitQrCentre(draft);
            }
            if (!fitted.has_value()) {
                ++result.incomplete_identity_count;
                continue;
            }
            geometry.center = *fitted;
            take_semantic_points();
        }
        result.geometries.push_back(std::move(geometry));
    }
    return result;
}

}  // namespace

FiducialSfmEvidenceResult buildFiducialSfmEvidence(const std::vector<FiducialEvidenceInput>& detections,
                                                   std::size_t image_count,
                                                   const std::vector<std::size_t>& next_keypoint_index,
                                                   std::size_t first_track_id) {
    RASSERT(image_count > 0U && next_keypoint_index.size() == image_count, image_count, next_keypoint_index.size());
    FiducialSfmEvidenceResult result;
    result.input_detections = detections.size();
    mix(result.fingerprint, kFiducialSquareCornerWeight);
    mix(result.fingerprint, kFiducialCircularCenterWeight);
    mix(result.fingerprint, kFiducialCircularCornerBudget);
    mix(result.fingerprint, static_cast<std::uint64_t>(image_count));

    // Identities in ascending (family, tag id) order.
    std::map<std::pair<std::int32_t, std::uint32_t>, std::vector<FiducialEvidenceInput>> identities;
    for (const FiducialEvidenceInput& detection : detections) {
        RASSERT(detection.image_index < image_count && finitePoint(detection.center), detection.image_index,
                image_count, detection.center.x, detection.center.y);
        for (std::size_t corner = 0; corner < detection.corners.size(); ++corner) {
            RASSERT(finitePoint(detection.corners[corner]), detection.image_index, detection.tag_id, corner,
                    detection.corners[corner].x, detection.corners[corner].y);
        }
        std::set<std::uint8_t> semanticIndices;
        for (const FiducialCodeCorner& corner : detection.code_corners) {
            RASSERT(finitePoint(corner.point) && std::isfinite(corner.canonical_x) && std::isfinite(corner.canonical_y) && semanticIndices.insert(corner.semantic_index).second,
                    detection.image_index, detection.tag_id, corner.semantic_index, corner.point.x, corner.point.y,
                    detection.code_corners.size());
        }
        identities[{static_cast<std::int32_t>(detection.family), detection.tag_id}].push_back(detection);
    }

    std::vector<std::size_t> next_indices = next_keypoint_index;
    std::uint64_t next_semantic_group = 1;
    std::size_t expected_track_count = 0;
    for (auto& [identity, observed] : identities) {
        const auto family = static_cast<FiducialFamily>(identity.first);
        const std::uint32_t tag_id = identity.second;
        std::sort(observed.begin(), observed.end(), [](const FiducialEvidenceInput& lhs, const FiducialEvidenceInput& rhs) {
            if (lhs.image_index != rhs.image_index) {
                return lhs.image_index < rhs.image_index;
            }
            if (lhs.center.x != rhs.center.x) {
                return lhs.center.x < rhs.center.x;
            }
            return lhs.center.y < rhs.center.y;
        });

        mix(result.fingerprint, family);
        mix(result.fingerprint, static_cast<std::uint64_t>(tag_id));
        mix(result.fingerprint, static_cast<std::uint64_t>(observed.size()));
        for (const FiducialEvidenceInput& detection : observed) {
            mix(result.fingerprint, detection.image_index);
            mix(result.fingerprint, detection.center.x);
            mix(result.fingerprint, detection.center.y);
            for (const FiducialImagePoint& corner : detection.corners) {
                mix(result.fingerprint, corner.x);
                mix(result.fingerprint, corner.y);
            }
            mix(result.fingerprint, static_cast<std::uint64_t>(detection.code_corners.size()));
            for (const FiducialCodeCorner& corner : detection.code_corners) {
                mix(result.fingerprint, static_cast<std::uint64_t>(corner.semantic_index));
                mix(result.fingerprint, corner.point.x);
                mix(result.fingerprint, corner.point.y);
                mix(result.fingerprint, corner.canonical_x);
                mix(result.fingerprint, corner.canonical_y);
            }
        }

        // An identity seen twice in one image is ambiguous everywhere: none
        // of its detections is used.
        bool duplicated = false;
        for (std::size_t start = 0; start < observed.size();) {
            std::size_t end = start + 1;
            while (end < observed.size() && observed[end].image_index == observed[start].image_index) {
                ++end;
            }
            if (end - start >= 2U) {
                result.duplicate_exclusions.push_back(
                    {family, tag_id, observed[start].image_index,
                     std::vector<FiducialEvidenceInput>(observed.begin() + static_cast<std::ptrdiff_t>(start),
                                                        observed.begin() + static_cast<std::ptrdiff_t>(end))});
                duplicated = true;
            }
            start = end;
        }
        if (duplicated) {
            ++result.duplicate_excluded_identities;
            result.duplicate_excluded_detections += observed.size();
            continue;
        }
        if (observed.size() == 1U) {
            ++result.singleton_identities;
            continue;
        }

        RASSERT(next_semantic_group != kNoSemanticEvidenceGroup, next_semantic_group, result.admitted_identities);
        ++result.admitted_identities;
        const std::uint64_t group = next_semantic_group++;

        std::vector<MarkerPoint> points;
        if (family == FiducialFamily::Qr) {
            mix(result.fingerprint, kFiducialQrCornerWeight);
            // Points are the indices carried by at least two detections; one
            // index must mean one place on the code everywhere.
            std::map<std::uint8_t, std::array<double, 2>> canonical;
            std::map<std::uint8_t, std::size_t> carriers;
            for (const FiducialEvidenceInput& qr : observed) {
                for (const FiducialCodeCorner& corner : qr.code_corners) {
                    if (corner.semantic_index > kFiducialQrLargestSemanticIndex) {
                        continue;
                    }
                    const std::array<double, 2> xy{corner.canonical_x, corner.canonical_y};
                    const auto [it, added] = canonical.emplace(corner.semantic_index, xy);
                    RASSERT(added || it->second == xy, tag_id, corner.semantic_index);
                    ++carriers[corner.semantic_index];  // unique within a detection
                }
            }
            for (const auto& [index, count] : carriers) {
                if (count >= 2U) {
                    points.push_back({PointKind::CodeCorner, index, kFiducialQrCornerWeight, canonical.at(index)});
                }
            }
        } else if (isCircularFiducialFamily(family)) {
            std::size_t participants = 0;
            std::set<std::uint8_t> shared = sharedCodeCornerIndices(observed, participants);
            if (participants >= 2U) {
                RASSERT(shared.size() >= 4U && shared.size() <= 40U && shared.size() % 4U == 0U, tag_id,
                        shared.size(), participants);
            } else {
                shared.clear();
            }
            points.push_back({PointKind::CircularCenter, 0, kFiducialCircularCenterWeight});
            for (const std::uint8_t index : shared) {
                points.push_back({PointKind::CodeCorner, index,
                                  kFiducialCircularCornerBudget / static_cast<double>(shared.size())});
            }
        } else {
            for (std::uint8_t corner = 0; corner < 4U; ++corner) {
                points.push_back({PointKind::SquareCorner, corner, kFiducialSquareCornerWeight});
            }
        }
        const std::size_t correspondenceCount = points.size();
        RASSERT(expected_track_count <= std::numeric_limits<std::size_t>::max() - correspondenceCount,
                expected_track_count, correspondenceCount);
        expected_track_count += correspondenceCount;

        std::vector<sfm::FeatureTrack> created(points.size());
        for (std::size_t feature = 0; feature < points.size(); ++feature) {
            RASSERT(first_track_id <= std::numeric_limits<std::size_t>::max() - feature && result.tracks.size() <= std::numeric_limits<std::size_t>::max() - first_track_id - feature,
                    result.tracks.size(), first_track_id, feature);
            const MarkerPoint& point = points[feature];
            sfm::FeatureTrack& track = created[feature];
            track.track_id = first_track_id + feature + result.tracks.size();
            track.evidence = {CorrespondenceEvidenceSource::FiducialGeometry, point.weight, group};
            track.fiducial_family = std::string(fiducialFamilyName(family));
            track.fiducial_marker_id = static_cast<std::int32_t>(tag_id);
            track.fiducial_point_index = point.kind == PointKind::CircularCenter ? 0U : point.index;
            track.fiducial_center = point.kind == PointKind::CircularCenter;
            track.fiducial_code_point = point.kind != PointKind::SquareCorner;
            track.fiducial_canonical_xy = point.canonical;
        }

        for (const FiducialEvidenceInput& observation : observed) {
            RASSERT(observation.image_index < next_indices.size(), observation.image_index, next_indices.size());
            for (std::size_t feature = 0; feature < points.size(); ++feature) {
                const FiducialImagePoint* position = pointIn(observation, points[feature]);
                if (position == nullptr) {
                    continue;
                }
                const std::size_t keypoint_index = next_indices[observation.image_index];
                RASSERT(keypoint_index < std::numeric_limits<std::size_t>::max(), observation.image_index,
                        keypoint_index);
                ++next_indices[observation.image_index];
                created[feature].observations.push_back({observation.image_index, keypoint_index});
                result.keypoints.push_back({observation.image_index, keypoint_index, position->x, position->y});
            }
        }
        for (sfm::FeatureTrack& track : created) {
            result.tracks.push_back(std::move(track));
        }
    }

    // Every pair of observations of a track is one fiducial correspondence.
    std::map<std::pair<std::uint64_t, std::uint64_t>, PairwiseMatches> pairs;
    for (const sfm::FeatureTrack& track : result.tracks) {
        for (std::size_t i = 0; i < track.observations.size(); ++i) {
            for (std::size_t j = i + 1; j < track.observations.size(); ++j) {
                const sfm::FeatureTrackObservation& first_observation = track.observations[i];
                const sfm::FeatureTrackObservation& second_observation = track.observations[j];
                RASSERT(first_observation.image_index < second_observation.image_index, track.track_id,
                        first_observation.image_index, second_observation.image_index);
                PairwiseMatches& entry = pairs[{first_observation.image_index, second_observation.image_index}];
                entry.image_index_a = first_observation.image_index;
                entry.image_index_b = second_observation.image_index;
                entry.matches.push_back(
                    {first_observation.keypoint_index, second_observation.keypoint_index, 0.0F, track.evidence});
            }
        }
    }

    for (auto& [pair, entry] : pairs) {
        std::set<std::uint64_t> groups;
        std::uint64_t units = 0;
        for (const KeypointMatch& edge : entry.matches) {
            RASSERT(edge.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry && edge.evidence.semantic_group != kNoSemanticEvidenceGroup,
                    pair.first, pair.second, static_cast<int>(edge.evidence.source), edge.evidence.semantic_group);
            groups.insert(edge.evidence.semantic_group);
            units = addCorrespondenceWeightUnits(units, edge.evidence.weight);
        }
        const std::size_t correspondence_count = entry.matches.size();
        const std::size_t tag_count = groups.size();
        const std::size_t effectiveSupport = materializeCorrespondenceSupport(units);
        RASSERT(correspondence_count > 0U && tag_count > 0U && tag_count <= correspondence_count && effectiveSupport > 0U && effectiveSupport <= static_cast<std::size_t>( std::numeric_limits<int>::max()),
                pair.first, pair.second, correspondence_count, tag_count, effectiveSupport, units);
        entry.selection_score = static_cast<std::int32_t>(effectiveSupport);
        entry.fiducial_correspondence_count = correspondence_count;
        entry.distinct_fiducial_tag_count = tag_count;
        entry.effective_support = effectiveSupport;
        entry.accepted = true;
        result.supported_pairs.push_back({pair.first, pair.second, correspondence_count, tag_count, effectiveSupport});
        result.pair_matches.push_back(std::move(entry));
    }

    result.correspondence_tracks = expected_track_count;
    RASSERT(result.tracks.size() == expected_track_count, result.tracks.size(), expected_track_count,
            result.admitted_identities);
    return result;
}

OptimizedFiducialGeometries extractOptimizedFiducialGeometries(const std::vector<sfm::FeatureTrack>& tracks,
                                                               const std::vector<sfm::TriangulatedPoint>& points,
                                                               const std::vector<int>& final_ba_verified_track_ids,
                                                               const sfm::TrackMomentDirectory& moments,
                                                               int moment_count) {
    RASSERT(moments.momentCount() == moment_count, static_cast<int>(moments.momentCount()), moment_count);
    return extractOptimizedFiducialGeometriesImpl(
        tracks, points, final_ba_verified_track_ids, moments.originalIdExtent(),
        [&moments](std::size_t track_id) { return static_cast<int>(moments.momentForTrack(track_id)); },
        moment_count);
}

OptimizedFiducialGeometries extractOptimizedFiducialGeometries(const std::vector<sfm::FeatureTrack>& tracks,
                                                               const std::vector<sfm::TriangulatedPoint>& points,
                                                               const std::vector<int>& final_ba_verified_track_ids,
                                                               const std::vector<int>& moments,
                                                               int moment_count) {
    return extractOptimizedFiducialGeometriesImpl(
        tracks, points, final_ba_verified_track_ids, moments.size(),
        [&moments](std::size_t track_id) { return moments.at(track_id); }, moment_count);
}

}  // namespace kestrivan::algorithms::markers
