#pragma once

// How much track evidence every pair of images shares, and how well the
// image set hangs together: connected components, isolated images and weakly
// supported pairs. Two matrices are kept: the raw one counts tracks, the
// weighted one adds the tracks' evidence weights (natural tracks weigh 1, so
// for them both agree; fiducial tracks may weigh fractions that are summed
// exactly in units of 1/2520 and must add up to whole numbers per cell).

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/track_builder.h"

namespace kestrivan::algorithms::sfm {

enum class CovisibilityStorage : std::uint32_t {
    Dense = 0,   // every cell stored
    Sparse = 1,  // only the cells tracks touched; absent cells read 0
};

// An image_count x image_count matrix of counts, addressed row-major
// (cell = row * image_count + column).
class CovisibilityMatrix {
public:
    CovisibilityStorage storage() const noexcept { return storage_; }

    // Switches to sparse storage of the given number of logical cells, all 0.
    void makeSparse(std::size_t logical_size);

    // Sparse: the logical size; dense: the number of stored cells.
    std::size_t size() const noexcept {
        return storage_ == CovisibilityStorage::Sparse ? logical_size_ : dense_values_.size();
    }

    // Reading never creates a cell; an absent sparse cell is 0.
    std::uint64_t at(std::size_t index) const;
    // Write access creates an absent sparse cell with value 0.
    std::uint64_t& at(std::size_t index);

    // Dense storage only; new cells are 0.
    void resize(std::size_t count);

private:
    CovisibilityStorage storage_ = CovisibilityStorage::Dense;
    std::size_t logical_size_ = 0;
    std::vector<std::uint64_t> dense_values_;
    std::unordered_map<std::uint64_t, std::uint64_t> sparse_values_;
};

enum class CovisibilityWarning : std::uint32_t {
    None = 0,
    DisconnectedCovisibility = 1,
    IsolatedImages = 2,
    LowSupportEdges = 3,
};

const char* covisibilityWarningName(CovisibilityWarning warning) noexcept;

// Diagonal cell (i, i) holds image i's total (tracks, or their weight);
// off-diagonal cells are symmetric.
struct CovisibilityReport {
    std::uint64_t image_count = 0;
    CovisibilityMatrix covisibility_matrix;      // summed evidence weights, whole numbers
    CovisibilityMatrix raw_covisibility_matrix;  // track counts
    // Components of the raw graph, each in breadth-first visiting order.
    std::vector<std::vector<std::uint64_t>> components;
    std::uint64_t largest_component_size = 0;
    double largest_component_percent = 0.0;  // 0 when there are no images
    std::vector<std::uint64_t> isolated_images;
    std::uint64_t isolated_image_count = 0;
    // Unordered pairs with weighted support in [1, low_support_threshold).
    std::uint64_t low_support_edge_count = 0;
    std::vector<CovisibilityWarning> warnings;
    std::uint64_t low_support_threshold = 5;
    double min_largest_component_percent = 80.0;
};

// Every track must carry valid evidence and observe distinct images below
// image_count; a cell whose summed weight is not a whole number is a broken
// invariant too. Callers building reports of track subsets must keep or drop
// the tracks of one fiducial marker together, or fractional corner weights
// may leave a cell with a fraction. Both matrices use the given storage.
CovisibilityReport computeCovisibilityReport(const std::vector<FeatureTrack>& tracks,
                                             std::uint64_t image_count,
                                             CovisibilityStorage storage);

}  // namespace kestrivan::algorithms::sfm
