#include "base/gpu/hamming_cluster_grid.h"

#include <limits>

namespace kestrivan::base::gpu {
namespace {

constexpr std::uint64_t kUint32Limit = 4294967295ULL;

// Truncation toward zero into int32, saturating instead of overflowing.
std::int32_t truncateCoordinate(float value) {
    if (!(value == value)) {
        return 0;
    }
    if (value >= 2147483647.0F) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value <= -2147483648.0F) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(value);
}

std::int32_t gridCell(float coordinate, std::int32_t cell_size, std::int32_t extent) {
    const std::int32_t cell = truncateCoordinate(coordinate) / cell_size;
    return cell < 0 ? 0 : (cell >= extent ? extent - 1 : cell);
}

std::int32_t ceilCells(std::int32_t pixels, std::int32_t cell_size) {
    const std::int64_t cells = (static_cast<std::int64_t>(pixels) + cell_size - 1) / cell_size;
    return cells < 1 ? 1 : static_cast<std::int32_t>(cells);
}

bool fail(ClusterCellGrid& grid, std::string* error, const char* text) {
    grid = ClusterCellGrid{};
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

template <typename T>
void append(std::vector<T>& destination, const std::vector<T>& source) {
    destination.insert(destination.end(), source.begin(), source.end());
}

}  // namespace

bool buildClusterCellGrid(const ClusterMatchPoint* points, std::uint64_t point_count, std::int32_t width,
                          std::int32_t height, std::int32_t cell_size, ClusterCellGrid& grid, std::string* error) {
    grid = ClusterCellGrid{};
    if (width <= 0 || height <= 0 || cell_size <= 0) {
        return fail(grid, error, "CUDA cluster grid dimensions are invalid");
    }
    const std::int32_t grid_width = ceilCells(width, cell_size);
    const std::int32_t grid_height = ceilCells(height, cell_size);
    const std::uint64_t cells = static_cast<std::uint64_t>(grid_width) * static_cast<std::uint64_t>(grid_height);
    if (grid_height > 1 && cells > kUint32Limit) {
        return fail(grid, error, "CUDA cluster grid cell count exceeds uint32");
    }
    grid.grid_width = grid_width;
    grid.grid_height = grid_height;
    grid.counts.assign(static_cast<std::size_t>(cells), 0U);
    std::vector<std::uint32_t> cell_of(static_cast<std::size_t>(point_count));
    for (std::uint64_t i = 0; i < point_count; ++i) {
        const std::int32_t column = gridCell(points[i].x, cell_size, grid_width);
        const std::int32_t row = gridCell(points[i].y, cell_size, grid_height);
        const std::uint32_t cell = static_cast<std::uint32_t>(row) * static_cast<std::uint32_t>(grid_width) +
                                   static_cast<std::uint32_t>(column);
        cell_of[i] = cell;
        grid.counts[cell] += 1U;
    }
    grid.offsets.resize(grid.counts.size());
    std::uint32_t running = 0;
    for (std::size_t cell = 0; cell < grid.counts.size(); ++cell) {
        grid.offsets[cell] = running;
        running += grid.counts[cell];
    }
    // Counting sort: a second walk in index order keeps each cell ascending.
    grid.indices.resize(static_cast<std::size_t>(point_count));
    std::vector<std::uint32_t> next = grid.offsets;
    for (std::uint64_t i = 0; i < point_count; ++i) {
        grid.indices[next[cell_of[i]]++] = static_cast<std::uint32_t>(i);
    }
    return true;
}

bool isValidClusterConfig(const ApproximateGridClusterConfig& config) {
    return config.source_image_width >= 1 && config.source_image_height >= 1 && config.target_image_width >= 1 &&
           config.target_image_height >= 1 && config.source_cell_size >= 1 && config.target_cell_size >= 1 &&
           config.cell_radius >= 0 && config.neighbor_count == kClusterNeighborCount && config.min_support >= 1 &&
           config.min_support <= kClusterNeighborCount;
}

ClusterBatchStatus buildClusterBatchUpload(const ApproximateGridClusterJob* jobs, std::size_t job_count,
                                           ClusterBatchUpload& upload, std::string* grid_error) {
    upload = ClusterBatchUpload{};
    std::uint64_t points = 0;
    for (std::size_t n = 0; n < job_count; ++n) {
        const ApproximateGridClusterJob& job = jobs[n];
        if (job.match_count == 0 || job.source_match_points == nullptr || job.target_match_points == nullptr ||
            job.match_count > kUint32Limit || !isValidClusterConfig(job.config) ||
            job.match_count > kUint32Limit - points) {
            return ClusterBatchStatus::InvalidJob;
        }
        points += job.match_count;
        ClusterCellGrid source;
        ClusterCellGrid target;
        if (!buildClusterCellGrid(job.source_match_points, job.match_count, job.config.source_image_width,
                                  job.config.source_image_height, job.config.source_cell_size, source, grid_error) ||
            !buildClusterCellGrid(job.target_match_points, job.match_count, job.config.target_image_width,
                                  job.config.target_image_height, job.config.target_cell_size, target, grid_error)) {
            return ClusterBatchStatus::InvalidGrid;
        }
        if (upload.source_offsets.size() > kUint32Limit || upload.source_indices.size() > kUint32Limit ||
            upload.target_offsets.size() > kUint32Limit || upload.target_indices.size() > kUint32Limit) {
            return ClusterBatchStatus::ArraysTooLarge;
        }
        cuda_detail::DeviceClusterBatchJob record{};
        record.point_offset = static_cast<std::uint32_t>(upload.source_points.size());
        record.match_count = static_cast<std::uint32_t>(job.match_count);
        record.source_cell_offset = static_cast<std::uint32_t>(upload.source_offsets.size());
        record.source_index_offset = static_cast<std::uint32_t>(upload.source_indices.size());
        record.target_cell_offset = static_cast<std::uint32_t>(upload.target_offsets.size());
        record.target_index_offset = static_cast<std::uint32_t>(upload.target_indices.size());
        record.source_grid_width = source.grid_width;
        record.source_grid_height = source.grid_height;
        record.target_grid_width = target.grid_width;
        record.target_grid_height = target.grid_height;
        record.source_cell_size = static_cast<float>(job.config.source_cell_size);
        record.target_cell_size = static_cast<float>(job.config.target_cell_size);
        record.cell_radius = job.config.cell_radius;
        record.min_support = static_cast<std::uint32_t>(job.config.min_support);
        upload.jobs.push_back(record);
        upload.source_points.insert(upload.source_points.end(), job.source_match_points,
                                    job.source_match_points + job.match_count);
        upload.target_points.insert(upload.target_points.end(), job.target_match_points,
                                    job.target_match_points + job.match_count);
        append(upload.source_offsets, source.offsets);
        append(upload.source_counts, source.counts);
        append(upload.source_indices, source.indices);
        append(upload.target_offsets, target.offsets);
        append(upload.target_counts, target.counts);
        append(upload.target_indices, target.indices);
        if (job.match_count > upload.largest_match_count) {
            upload.largest_match_count = job.match_count;
        }
    }
    return ClusterBatchStatus::Ok;
}

std::vector<std::vector<std::uint32_t>> splitClusterBatchMask(const ClusterBatchUpload& upload,
                                                              const std::vector<std::uint32_t>& mask) {
    std::vector<std::vector<std::uint32_t>> kept(upload.jobs.size());
    for (std::size_t n = 0; n < upload.jobs.size(); ++n) {
        const auto first = mask.begin() + upload.jobs[n].point_offset;
        kept[n].assign(first, first + upload.jobs[n].match_count);
    }
    return kept;
}

}  // namespace kestrivan::base::gpu
