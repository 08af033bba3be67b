// CUDA kernels of exact Hamming top-2 and their host drivers.

#include "base/gpu/hamming_matcher_cuda_kernels.h"

#include <climits>

#include <cuda_runtime.h>

#include "base/gpu/hamming_cuda_workspaces.h"
#include "base/gpu/hamming_top2.h"

namespace kestrivan::base::gpu {
namespace cuda_detail {
namespace {

// The block's partial top-2s are merged pairwise in shared memory: after the
// step of stride s, record t holds the merge of t and t + s.
__device__ void reduceBlockTop2(DeviceTop2Match* shared, DeviceTop2Match mine, DeviceTop2Match* output) {
    const int thread = static_cast<int>(threadIdx.x);
    shared[thread] = mine;
    __syncthreads();
    for (int stride = kTop2BlockThreads / 2; stride > 0; stride /= 2) {
        if (thread < stride) {
            mergeTop2(shared[thread], shared[thread + stride]);
        }
        __syncthreads();
    }
    if (thread == 0) {
        *output = shared[0];
    }
}

// One block per query row; thread t visits train rows t, t + 128, ... in
// increasing order, so a row abandoned at the second distance can never have
// entered the top-2.
__global__ void computeTop2Kernel(const std::uint8_t* query_rows, std::uint64_t query_count,
                                  const std::uint8_t* train_rows, std::uint64_t train_count, int words,
                                  DeviceTop2Match* output) {
    __shared__ DeviceTop2Match shared[kTop2BlockThreads];
    const std::uint64_t query = blockIdx.x;
    if (query >= query_count) {
        return;
    }
    const auto* query_words = reinterpret_cast<const std::uint64_t*>(query_rows) + query * words;
    DeviceTop2Match top2 = emptyTop2();
    for (std::uint64_t train = threadIdx.x; train < train_count; train += kTop2BlockThreads) {
        if (train > static_cast<std::uint64_t>(INT_MAX)) {
            continue;  // indices are reported as int
        }
        const auto* train_words = reinterpret_cast<const std::uint64_t*>(train_rows) + train * words;
        const std::int32_t distance = boundedHammingDistance(query_words, train_words, words, top2.second_distance);
        if (distance < top2.second_distance) {
            offerTop2(top2, static_cast<std::int32_t>(train), distance, train);
        }
    }
    reduceBlockTop2(shared, top2, output + query);
}

// As computeTop2Kernel over the query's candidate positions; the key is the
// position, so equal distances go to the earlier candidate.
__global__ void computeCandidateTop2Kernel(const std::uint8_t* query_rows, std::uint64_t query_count,
                                           const std::uint8_t* train_rows, std::uint64_t train_count, int words,
                                           const std::uint64_t* offsets, const std::int32_t* train_indices,
                                           DeviceTop2Match* output) {
    __shared__ DeviceTop2Match shared[kTop2BlockThreads];
    const std::uint64_t query = blockIdx.x;
    if (query >= query_count) {
        return;
    }
    const auto* query_words = reinterpret_cast<const std::uint64_t*>(query_rows) + query * words;
    DeviceTop2Match top2 = emptyTop2();
    const std::uint64_t end = offsets[query + 1];
    for (std::uint64_t position = offsets[query] + threadIdx.x; position < end; position += kTop2BlockThreads) {
        const std::int32_t train = train_indices[position];
        if (train < 0 || static_cast<std::uint64_t>(train) >= train_count) {
            continue;
        }
        const auto* train_words =
            reinterpret_cast<const std::uint64_t*>(train_rows) + static_cast<std::uint64_t>(train) * words;
        const std::int32_t distance = boundedHammingDistance(query_words, train_words, words, top2.second_distance);
        if (distance < top2.second_distance) {
            offerTop2(top2, train, distance, position);
        }
    }
    reduceBlockTop2(shared, top2, output + query);
}

// Frees its temporaries on every path, keeping the thread's statistics.
class TemporaryDeviceBytes {
public:
    TemporaryDeviceBytes() = default;
    ~TemporaryDeviceBytes() { freeHammingDeviceBytes(device_, bytes_); }
    TemporaryDeviceBytes(const TemporaryDeviceBytes&) = delete;
    TemporaryDeviceBytes& operator=(const TemporaryDeviceBytes&) = delete;

    bool allocate(std::uint64_t bytes, const char* label, std::string* error) {
        if (!allocateHammingDeviceBytes(&device_, bytes, label, error)) {
            return false;
        }
        bytes_ = bytes;
        return true;
    }
    void* get() const { return device_; }

private:
    void* device_ = nullptr;
    std::uint64_t bytes_ = 0;
};

std::size_t rowBytesOf(int bit_count) { return static_cast<std::size_t>(bit_count) / 8U; }

bool launchAndCollect(const char* launch_label, const char* sync_label, const void* device_output,
                      std::uint64_t query_count, std::vector<Top2Match>& output, std::string* error) {
    if (!checkCudaCall(cudaGetLastError(), launch_label, error) ||
        !checkCudaCall(cudaDeviceSynchronize(), sync_label, error)) {
        return false;
    }
    std::vector<DeviceTop2Match> records(query_count);
    if (!checkCudaCall(cudaMemcpy(records.data(), device_output, query_count * sizeof(DeviceTop2Match),
                                  cudaMemcpyDeviceToHost),
                       "cudaMemcpy(output)", error)) {
        return false;
    }
    output.resize(query_count);
    for (std::uint64_t q = 0; q < query_count; ++q) {
        output[q].best_index = records[q].best_index;
        output[q].best_distance = records[q].best_distance;
        output[q].second_distance = records[q].second_distance;
    }
    return true;
}

bool launchableBlockCount(std::uint64_t query_count, std::string* error) {
    // The largest grid x dimension.
    if (query_count > static_cast<std::uint64_t>(INT_MAX)) {
        if (error != nullptr) {
            *error = "CUDA Hamming query count exceeds the grid limit";
        }
        return false;
    }
    return true;
}

}  // namespace
}  // namespace cuda_detail

std::string formatCudaError(cudaError_t code, const std::string& label) {
    return label + " failed: " + cudaGetErrorString(code);
}

bool reportCudaError(cudaError_t code, const std::string& label, std::string* error) {
    if (error != nullptr) {
        *error = formatCudaError(code, label);
    }
    return false;
}

bool checkCudaCall(cudaError_t code, const std::string& label, std::string* error) {
    if (code == cudaSuccess) {
        return true;
    }
    return error != nullptr ? reportCudaError(code, label, error) : false;
}

bool checkedCopyToDevice(std::string* error, void* device_destination, const void* host_source,
                         std::size_t byte_count, const char* label) {
    if (byte_count == 0) {
        return true;
    }
    return checkCudaCall(cudaMemcpy(device_destination, host_source, byte_count, cudaMemcpyHostToDevice), label,
                         error);
}

bool checkCudaDeviceAvailable(std::string* error) {
    int count = 0;
    const cudaError_t code = cudaGetDeviceCount(&count);
    if (code != cudaSuccess) {
        // Clears the sticky last error, so a later launch check does not see it.
        (void)cudaGetLastError();
        return reportCudaError(code, "cudaGetDeviceCount", error);
    }
    if (count == 0) {
        if (error != nullptr) {
            *error = "no CUDA device is available";
        }
        return false;
    }
    return true;
}

bool computeDenseTop2(const std::uint8_t* query_bytes, std::uint64_t query_count, const std::uint8_t* train_bytes,
                      std::uint64_t train_count, int bit_count, std::vector<Top2Match>* forward,
                      std::vector<Top2Match>* reverse, std::string* error) {
    if (forward == nullptr) {
        if (error != nullptr) {
            *error = "forward output pointer is null";
        }
        return false;
    }
    if (!checkCudaDeviceAvailable(error)) {
        return false;
    }
    if (query_count == 0 || train_count == 0) {
        forward->clear();
        if (reverse != nullptr) {
            reverse->clear();
        }
        return true;
    }
    if (query_bytes == nullptr || train_bytes == nullptr) {
        if (error != nullptr) {
            *error = "CUDA Hamming descriptor bytes are null";
        }
        return false;
    }
    if (!isSupportedBitCount(bit_count)) {
        if (error != nullptr) {
            *error = "CUDA Hamming descriptor bit count is unsupported";
        }
        return false;
    }
    if (!runDenseTop2Direction(query_bytes, query_count, train_bytes, train_count, bit_count, *forward, error)) {
        return false;
    }
    if (reverse != nullptr) {
        return runDenseTop2Direction(train_bytes, train_count, query_bytes, query_count, bit_count, *reverse, error);
    }
    return true;
}

bool runDenseTop2Direction(const std::uint8_t* query_bytes, std::uint64_t query_count,
                           const std::uint8_t* train_bytes, std::uint64_t train_count, int bit_count,
                           std::vector<Top2Match>& output, std::string* error) {
    using namespace cuda_detail;
    const std::uint64_t row_bytes = rowBytesOf(bit_count);
    const std::uint64_t query_size = query_count * row_bytes;
    const std::uint64_t train_size = train_count * row_bytes;
    const std::uint64_t output_size = query_count * sizeof(DeviceTop2Match);
    if (!launchableBlockCount(query_count, error)) {
        return false;
    }

    TemporaryDeviceBytes temporary_query;
    TemporaryDeviceBytes temporary_train;
    TemporaryDeviceBytes temporary_output;
    void* device_query = nullptr;
    void* device_train = nullptr;
    void* device_output = nullptr;
    if (const CudaDensePairBuffers* retained = registeredDensePairBuffers()) {
        // An open workspace is never bypassed: a call that does not fit is an
        // error of the caller's sizing, not a reason to allocate in the loop.
        if (retained->query.capacity < query_size || retained->train.capacity < train_size ||
            retained->output.capacity < output_size) {
            if (error != nullptr) {
                *error = "CUDA dense pair preallocation bound exceeded: query_bytes=" + std::to_string(query_size) +
                         " train_bytes=" + std::to_string(train_size) +
                         " output_bytes=" + std::to_string(output_size);
            }
            return false;
        }
        device_query = retained->query.device;
        device_train = retained->train.device;
        device_output = retained->output.device;
    } else {
        if (!temporary_query.allocate(query_size, "cudaMalloc(dense_query)", error) ||
            !temporary_train.allocate(train_size, "cudaMalloc(dense_train)", error) ||
            !temporary_output.allocate(output_size, "cudaMalloc(dense_output)", error)) {
            return false;
        }
        device_query = temporary_query.get();
        device_train = temporary_train.get();
        device_output = temporary_output.get();
    }

    if (!checkCudaCall(cudaMemcpy(device_query, query_bytes, query_size, cudaMemcpyHostToDevice),
                       "cudaMemcpy(query)", error) ||
        !checkCudaCall(cudaMemcpy(device_train, train_bytes, train_size, cudaMemcpyHostToDevice),
                       "cudaMemcpy(train)", error)) {
        return false;
    }
    computeTop2Kernel<<<dim3(static_cast<unsigned int>(query_count), 1, 1), kTop2BlockThreads, 0>>>(
        static_cast<const std::uint8_t*>(device_query), query_count, static_cast<const std::uint8_t*>(device_train),
        train_count, bit_count / 64, static_cast<DeviceTop2Match*>(device_output));
    return launchAndCollect("computeTop2Kernel launch", "computeTop2Kernel synchronize", device_output,
                            query_count, output, error);
}

bool computeCandidateTop2(const std::uint8_t* query_bytes, std::uint64_t query_count,
                          const std::uint8_t* train_bytes, std::uint64_t train_count, int bit_count,
                          const std::uint64_t* forward_offsets, const std::int32_t* forward_train_indices,
                          std::uint64_t forward_candidate_count, std::vector<Top2Match>* forward,
                          const std::uint64_t* reverse_offsets, const std::int32_t* reverse_train_indices,
                          std::uint64_t reverse_candidate_count, std::vector<Top2Match>* reverse,
                          std::string* error) {
    const auto fail = [error](const char* text) {
        if (error != nullptr) {
            *error = text;
        }
        return false;
    };
    if (forward == nullptr) {
        return fail("forward output pointer is null");
    }
    if (!checkCudaDeviceAvailable(error)) {
        return false;
    }
    if (query_count == 0 || train_count == 0) {
        forward->clear();
        if (reverse != nullptr) {
            reverse->clear();
        }
        return true;
    }
    if (query_bytes == nullptr || train_bytes == nullptr || forward_offsets == nullptr) {
        return fail("CUDA guided Hamming input pointer is null");
    }
    if (forward_candidate_count > 0 && forward_train_indices == nullptr) {
        return fail("CUDA guided Hamming forward candidate pointer is null");
    }
    if (!isSupportedBitCount(bit_count)) {
        return fail("CUDA Hamming descriptor bit count is unsupported");
    }
    if (!runCandidateTop2Direction(query_bytes, query_count, train_bytes, train_count, bit_count, forward_offsets,
                                   forward_train_indices, forward_candidate_count, *forward, error)) {
        return false;
    }
    if (reverse == nullptr) {
        return true;
    }
    if (reverse_offsets == nullptr || (reverse_candidate_count > 0 && reverse_train_indices == nullptr)) {
        return fail("CUDA guided Hamming reverse candidate pointer is null");
    }
    return runCandidateTop2Direction(train_bytes, train_count, query_bytes, query_count, bit_count, reverse_offsets,
                                     reverse_train_indices, reverse_candidate_count, *reverse, error);
}

bool runCandidateTop2Direction(const std::uint8_t* query_bytes, std::uint64_t query_count,
                               const std::uint8_t* train_bytes, std::uint64_t train_count, int bit_count,
                               const std::uint64_t* offsets, const std::int32_t* train_indices,
                               std::uint64_t candidate_count, std::vector<Top2Match>& output, std::string* error) {
    using namespace cuda_detail;
    const std::uint64_t row_bytes = rowBytesOf(bit_count);
    const std::uint64_t query_size = query_count * row_bytes;
    const std::uint64_t train_size = train_count * row_bytes;
    const std::uint64_t offsets_size = (query_count + 1) * sizeof(std::uint64_t);
    const std::uint64_t output_size = query_count * sizeof(DeviceTop2Match);
    const std::uint64_t candidates_size = candidate_count * sizeof(std::int32_t);
    if (!launchableBlockCount(query_count, error)) {
        return false;
    }
    TemporaryDeviceBytes device_query;
    TemporaryDeviceBytes device_train;
    TemporaryDeviceBytes device_offsets;
    TemporaryDeviceBytes device_output;
    TemporaryDeviceBytes device_candidates;
    if (!device_query.allocate(query_size, "cudaMalloc(query)", error) ||
        !device_train.allocate(train_size, "cudaMalloc(train)", error) ||
        !device_offsets.allocate(offsets_size, "cudaMalloc(offsets)", error) ||
        !device_output.allocate(output_size, "cudaMalloc(output)", error) ||
        (candidate_count > 0 && !device_candidates.allocate(candidates_size, "cudaMalloc(candidates)", error))) {
        return false;
    }
    if (!checkedCopyToDevice(error, device_query.get(), query_bytes, query_size, "cudaMemcpy(query)") ||
        !checkedCopyToDevice(error, device_train.get(), train_bytes, train_size, "cudaMemcpy(train)") ||
        !checkedCopyToDevice(error, device_offsets.get(), offsets, offsets_size, "cudaMemcpy(offsets)") ||
        !checkedCopyToDevice(error, device_candidates.get(), train_indices, candidates_size,
                             "cudaMemcpy(candidates)")) {
        return false;
    }
    computeCandidateTop2Kernel<<<dim3(static_cast<unsigned int>(query_count), 1, 1), kTop2BlockThreads, 0>>>(
        static_cast<const std::uint8_t*>(device_query.get()), query_count,
        static_cast<const std::uint8_t*>(device_train.get()), train_count, bit_count / 64,
        static_cast<const std::uint64_t*>(device_offsets.get()),
        static_cast<const std::int32_t*>(device_candidates.get()), static_cast<DeviceTop2Match*>(device_output.get()));
    return launchAndCollect("computeCandidateTop2Kernel launch", "computeCandidateTop2Kernel synchronize",
                            device_output.get(), query_count, output, error);
}

}  // namespace kestrivan::base::gpu
