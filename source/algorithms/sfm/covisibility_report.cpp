#include "algorithms/sfm/covisibility_report.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include "algorithms/weighted_evidence.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

void CovisibilityMatrix::makeSparse(std::size_t logical_size) {
    storage_ = CovisibilityStorage::Sparse;
    logical_size_ = logical_size;
    dense_values_.clear();
    dense_values_.shrink_to_fit();
    sparse_values_.clear();
}

std::uint64_t CovisibilityMatrix::at(std::size_t index) const {
    RASSERT(index < size(), index, size());
    if (storage_ == CovisibilityStorage::Dense) {
        return dense_values_[index];
    }
    const auto found = sparse_values_.find(index);
    return found == sparse_values_.end() ? 0U : found->second;
}

std::uint64_t& CovisibilityMatrix::at(std::size_t index) {
    RASSERT(index < size(), index, size());
    if (storage_ == CovisibilityStorage::Dense) {
        return dense_values_[index];
    }
    return sparse_values_[index];
}

void CovisibilityMatrix::resize(std::size_t count) {
    RASSERT(storage_ == CovisibilityStorage::Dense, static_cast<std::uint32_t>(storage_));
    dense_values_.resize(count, 0U);
}

const char* covisibilityWarningName(CovisibilityWarning warning) noexcept {
    switch (warning) {
        case CovisibilityWarning::DisconnectedCovisibility:
            return "WARN_DISCONNECTED_COVISIBILITY";
        case CovisibilityWarning::IsolatedImages:
            return "WARN_ISOLATED_IMAGES";
        case CovisibilityWarning::LowSupportEdges:
            return "WARN_LOW_SUPPORT_EDGES";
        default:
            return "NONE";
    }
}

namespace {

// Weight units per cell before they are turned into whole correspondences,
// in the same storage as the report's matrices.
class UnitAccumulator {
public:
    UnitAccumulator(CovisibilityStorage storage, std::size_t cells) : storage_(storage) {
        if (storage_ == CovisibilityStorage::Dense) {
            dense_.assign(cells, 0U);
        }
    }

    void add(std::size_t cell, double weight) {
        std::uint64_t& units = storage_ == CovisibilityStorage::Dense ? dense_[cell] : sparse_[cell];
        units = addCorrespondenceWeightUnits(units, weight);
    }

    CovisibilityStorage storage() const noexcept { return storage_; }
    const std::vector<std::uint64_t>& dense() const noexcept { return dense_; }
    const std::unordered_map<std::uint64_t, std::uint64_t>& sparse() const noexcept { return sparse_; }

private:
    CovisibilityStorage storage_;
    std::vector<std::uint64_t> dense_;
    std::unordered_map<std::uint64_t, std::uint64_t> sparse_;
};

}  // namespace

CovisibilityReport computeCovisibilityReport(const std::vector<FeatureTrack>& tracks,
                                             std::uint64_t image_count,
                                             CovisibilityStorage storage) {
    CovisibilityReport report;
    report.image_count = image_count;

    RASSERT(image_count == 0U || image_count <= std::numeric_limits<std::size_t>::max() / image_count,
            image_count);
    RASSERT(storage == CovisibilityStorage::Dense || storage == CovisibilityStorage::Sparse,
            static_cast<std::uint32_t>(storage));

    const std::size_t mat_size = static_cast<std::size_t>(image_count) * static_cast<std::size_t>(image_count);
    if (storage == CovisibilityStorage::Dense) {
        report.covisibility_matrix.resize(mat_size);
        report.raw_covisibility_matrix.resize(mat_size);
    } else {
        report.covisibility_matrix.makeSparse(mat_size);
        report.raw_covisibility_matrix.makeSparse(mat_size);
    }
    UnitAccumulator units(storage, storage == CovisibilityStorage::Dense ? mat_size : 0U);
    CovisibilityMatrix& raw = report.raw_covisibility_matrix;

    for (const FeatureTrack& track : tracks) {
        RASSERT(validCorrespondenceEvidence(track.evidence), track.track_id,
                static_cast<int>(track.evidence.source), track.evidence.weight, track.evidence.semantic_group);
        const double weight = track.evidence.weight;
        const auto& observations = track.observations;
        for (const FeatureTrackObservation& observation : observations) {
            const std::uint64_t img_a = observation.image_index;
            RASSERT(img_a < image_count, img_a, image_count);
            const std::size_t index = static_cast<std::size_t>(img_a * (image_count + 1U));
            RASSERT(index < mat_size, index, mat_size);
            units.add(index, weight);
            raw.at(index) += 1U;
        }
        for (std::size_t p = 0; p < observations.size(); ++p) {
            const std::uint64_t img_a = observations[p].image_index;
            for (std::size_t q = p + 1; q < observations.size(); ++q) {
                const std::uint64_t img_b = observations[q].image_index;
                RASSERT(img_b < image_count && img_a != img_b, img_a, img_b, image_count, track.track_id);
                const std::size_t ab = static_cast<std::size_t>(img_a * image_count + img_b);
                const std::size_t ba = static_cast<std::size_t>(img_b * image_count + img_a);
                units.add(ab, weight);
                units.add(ba, weight);
                raw.at(ab) += 1U;
                raw.at(ba) += 1U;
            }
        }
    }

    // Weighted matrix; in sparse storage also the neighbour lists that the
    // component search walks instead of whole rows.
    std::vector<std::vector<std::uint64_t>> neighbours;
    if (storage == CovisibilityStorage::Dense) {
        for (std::size_t cell = 0; cell < mat_size; ++cell) {
            report.covisibility_matrix.at(cell) = materializeCorrespondenceSupport(units.dense()[cell]);
        }
    } else {
        neighbours.resize(static_cast<std::size_t>(image_count));
        for (const auto& [cell, cell_units] : units.sparse()) {
            report.covisibility_matrix.at(cell) = materializeCorrespondenceSupport(cell_units);
            const std::uint64_t row = cell / image_count;
            const std::uint64_t column = cell % image_count;
            if (row != column) {
                neighbours[row].push_back(column);
            }
        }
        for (auto& list : neighbours) {
            std::sort(list.begin(), list.end());
        }
    }

    const CovisibilityMatrix& raw_read = report.raw_covisibility_matrix;
    std::vector<bool> visited(static_cast<std::size_t>(image_count), false);
    for (std::uint64_t start = 0; start < image_count; ++start) {
        if (visited[start]) {
            continue;
        }
        std::vector<std::uint64_t> component;
        std::deque<std::uint64_t> queue;
        visited[start] = true;
        queue.push_back(start);
        const auto visit = [&](std::uint64_t x, std::uint64_t j) {
            if (!visited[j] && raw_read.at(static_cast<std::size_t>(x * image_count + j)) != 0U) {
                visited[j] = true;
                queue.push_back(j);
            }
        };
        while (!queue.empty()) {
            const std::uint64_t x = queue.front();
            queue.pop_front();
            component.push_back(x);
            if (storage == CovisibilityStorage::Dense) {
                for (std::uint64_t j = 0; j < image_count; ++j) {
                    visit(x, j);
                }
            } else {
                for (const std::uint64_t j : neighbours[x]) {
                    visit(x, j);
                }
            }
        }
        report.components.push_back(std::move(component));
    }

    for (const auto& component : report.components) {
        report.largest_component_size =
            std::max<std::uint64_t>(report.largest_component_size, component.size());
        if (component.size() == 1U) {
            report.isolated_images.push_back(component.front());
            ++report.isolated_image_count;
        }
    }
    if (image_count > 0U) {
        report.largest_component_percent =
            static_cast<double>(report.largest_component_size) * 100.0 / static_cast<double>(image_count);
    }

    const CovisibilityMatrix& weighted = report.covisibility_matrix;
    const auto low_support = [&](std::uint64_t value) {
        return value > 0U && value < report.low_support_threshold;
    };
    if (storage == CovisibilityStorage::Dense) {
        for (std::uint64_t i = 0; i < image_count; ++i) {
            for (std::uint64_t j = i + 1U; j < image_count; ++j) {
                if (low_support(weighted.at(static_cast<std::size_t>(i * image_count + j)))) {
                    ++report.low_support_edge_count;
                }
            }
        }
    } else {
        for (const auto& [cell, cell_units] : units.sparse()) {
            if (cell / image_count < cell % image_count && low_support(weighted.at(cell))) {
                ++report.low_support_edge_count;
            }
        }
    }

    if (report.largest_component_percent < report.min_largest_component_percent) {
        report.warnings.push_back(CovisibilityWarning::DisconnectedCovisibility);
    }
    if (report.isolated_image_count != 0U) {
        report.warnings.push_back(CovisibilityWarning::IsolatedImages);
    }
    if (report.low_support_edge_count != 0U) {
        report.warnings.push_back(CovisibilityWarning::LowSupportEdges);
    }
    return report;
}

}  // namespace kestrivan::algorithms::sfm
