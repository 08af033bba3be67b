#pragma once

// Host drivers of the CUDA Hamming top-2 kernels. Everything runs on the
// calling thread's current device and the default stream, synchronously.
// Failures come back as false plus "<label> failed: <CUDA text>" in *error
// (when error is not null); nothing here throws for a CUDA failure.
// Kept within C++17: CUDA sources include it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <cuda_runtime_api.h>

#include "base/gpu/hamming_match_types.h"

namespace kestrivan::base::gpu {

std::string formatCudaError(cudaError_t code, const std::string& label);
bool reportCudaError(cudaError_t code, const std::string& label, std::string* error);
bool checkCudaCall(cudaError_t code, const std::string& label, std::string* error);
bool checkedCopyToDevice(std::string* error, void* device_destination, const void* host_source,
                         std::size_t byte_count, const char* label);

// "no CUDA device is available" or "cudaGetDeviceCount failed: ..." when no
// device can be used; the device is not selected here.
bool checkCudaDeviceAvailable(std::string* error);

// Dense top-2 of every query row over all train rows (forward) and, when
// `reverse` is not null, of every train row over all query rows.
bool computeDenseTop2(const std::uint8_t* query_bytes, std::uint64_t query_count, const std::uint8_t* train_bytes,
                      std::uint64_t train_count, int bit_count, std::vector<Top2Match>* forward,
                      std::vector<Top2Match>* reverse, std::string* error);
bool runDenseTop2Direction(const std::uint8_t* query_bytes, std::uint64_t query_count,
                           const std::uint8_t* train_bytes, std::uint64_t train_count, int bit_count,
                           std::vector<Top2Match>& output, std::string* error);

// Top-2 of every query row over its own candidate range; the tie-break key is
// the position in the candidate list.
bool computeCandidateTop2(const std::uint8_t* query_bytes, std::uint64_t query_count,
                          const std::uint8_t* train_bytes, std::uint64_t train_count, int bit_count,
                          const std::uint64_t* forward_offsets, const std::int32_t* forward_train_indices,
                          std::uint64_t forward_candidate_count, std::vector<Top2Match>* forward,
                          const std::uint64_t* reverse_offsets, const std::int32_t* reverse_train_indices,
                          std::uint64_t reverse_candidate_count, std::vector<Top2Match>* reverse,
                          std::string* error);
bool runCandidateTop2Direction(const std::uint8_t* query_bytes, std::uint64_t query_count,
                               const std::uint8_t* train_bytes, std::uint64_t train_count, int bit_count,
                               const std::uint64_t* offsets, const std::int32_t* train_indices,
                               std::uint64_t candidate_count, std::vector<Top2Match>& output, std::string* error);

}  // namespace kestrivan::base::gpu
