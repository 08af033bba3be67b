#include "base/gpu/libgpu/shared_host_buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/exceptions.h"
#include "base/rassert/rassert.h"

#if KESTRIVAN_HAVE_CUDA
#include <cuda_runtime_api.h>

#include "base/gpu/libgpu/cuda/cuda_checks.h"
#endif

namespace gpu {

namespace {

constexpr const char* kUnitName = "gpu/shared_host_buffer";

[[noreturn]] void raiseNoContext(int line) {
    raiseFailure(kUnitName, line, "No GPU context");
}

void freeHostMemory(std::int32_t type, void* data) {
    switch (type) {
        case Context::TypeOpenCL:
            std::free(data);
            return;
#if KESTRIVAN_HAVE_CUDA
        case Context::TypeCUDA:
            cuda::checkCudaResult(cudaFreeHost(data), __LINE__);
            return;
#endif
        default:
            raiseNoContext(__LINE__);
    }
}

}  // namespace

shared_host_buffer::shared_host_buffer() : ref_counter_(nullptr), data_(nullptr), type_(0), size_(0) {}

shared_host_buffer::shared_host_buffer(std::size_t size) : shared_host_buffer() {
    resize(size);
}

shared_host_buffer::shared_host_buffer(const shared_host_buffer& other)
    : ref_counter_(other.ref_counter_), data_(other.data_), type_(other.type_), size_(other.size_) {
    incref();
}

shared_host_buffer& shared_host_buffer::operator=(const shared_host_buffer& other) {
    if (this == &other) {
        return *this;
    }
    decref();
    ref_counter_ = other.ref_counter_;
    data_ = other.data_;
    type_ = other.type_;
    size_ = other.size_;
    incref();
    return *this;
}

shared_host_buffer::~shared_host_buffer() {
    try {
        decref();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
    }
}

void shared_host_buffer::swap(shared_host_buffer& other) noexcept {
    std::swap(ref_counter_, other.ref_counter_);
    std::swap(data_, other.data_);
    std::swap(type_, other.type_);
    std::swap(size_, other.size_);
}

void shared_host_buffer::incref() {
    if (ref_counter_ != nullptr) {
        ref_counter_->fetch_add(1);
    }
}

void shared_host_buffer::decref() {
    std::atomic<std::uint64_t>* const counter = ref_counter_;
    void* const data = data_;
    const std::int32_t type = type_;
    // The handle is empty afterwards even when freeing fails.
    ref_counter_ = nullptr;
    data_ = nullptr;
    type_ = 0;
    size_ = 0;
    if (counter == nullptr) {
        return;
    }
    if (counter->fetch_sub(1) == 1) {
        delete counter;
        freeHostMemory(type, data);
    }
}

void shared_host_buffer::resize(std::size_t size) {
    if (size == size_) {
        return;
    }
    decref();

    // The counter first, so a failure after the memory exists cannot leak it.
    auto counter = std::make_unique<std::atomic<std::uint64_t>>(1);
    const int type = Context().type();
    void* data = nullptr;
    switch (type) {
        case Context::TypeOpenCL:
            data = std::malloc(size);
            // A zero-byte request may legitimately come back null.
            if (data == nullptr && size != 0) {
                throw std::bad_alloc();
            }
            break;
#if KESTRIVAN_HAVE_CUDA
        case Context::TypeCUDA:
            cuda::checkCudaResult(cudaMallocHost(&data, size), __LINE__);
            break;
#endif
        default:
            raiseNoContext(__LINE__);
    }
    ref_counter_ = counter.release();
    data_ = data;
    type_ = type;
    size_ = size;
}

void shared_host_buffer::grow(std::size_t size) {
    if (size_ < size) {
        resize(size);
    }
}

// Transfer profile.

namespace {

constexpr int kBackendSlots = 4;
constexpr int kResources = 3;
constexpr int kOperations = 9;

const char* const kBackendNames[kBackendSlots] = {"unknown", "cuda", "opencl", "vulkan"};
const char* const kResourceNames[kResources] = {"buffer", "image", "staging_buffer"};
const char* const kOperationNames[kOperations] = {
    "alloc",           "host_to_device", "device_to_host",  "device_to_device", "host_to_dev_2d",
    "dev_to_host_2d",  "buffer_to_image", "host_to_image", "image_to_host",
};

struct TransferCounter {
    std::atomic<std::uint64_t> calls;
    std::atomic<std::uint64_t> bytes;
};

// Zero-initialised before any code runs and trivially destructible, so the
// report at exit can still read it.
TransferCounter transfer_counters[kBackendSlots][kResources][kOperations];

int backendSlot(int context_type) {
    switch (context_type) {
        case Context::TypeCUDA:
            return 1;
        case Context::TypeOpenCL:
            return 2;
        case Context::TypeVulkan:
            return 3;
        default:
            return 0;
    }
}

constexpr double kMiB = 1048576.0;

void printTransferProfileReport() {
    std::fprintf(stderr, "\n=== KESTRIVAN_GPU_TRANSFER_PROFILE ===\n");
    unsigned long long grand_calls = 0;
    unsigned long long grand_bytes = 0;
    for (int slot = 0; slot < kBackendSlots; ++slot) {
        unsigned long long slot_calls = 0;
        unsigned long long slot_bytes = 0;
        for (int resource = 0; resource < kResources; ++resource) {
            for (int operation = 0; operation < kOperations; ++operation) {
                slot_calls += transfer_counters[slot][resource][operation].calls.load();
                slot_bytes += transfer_counters[slot][resource][operation].bytes.load();
            }
        }
        if (slot_calls == 0) {
            continue;
        }
        std::fprintf(stderr, "backend=%s total_calls=%llu total_bytes=%llu total_mib=%.3f\n", kBackendNames[slot],
                     slot_calls, slot_bytes, static_cast<double>(slot_bytes) / kMiB);
        for (int resource = 0; resource < kResources; ++resource) {
            for (int operation = 0; operation < kOperations; ++operation) {
                const unsigned long long calls = transfer_counters[slot][resource][operation].calls.load();
                const unsigned long long bytes = transfer_counters[slot][resource][operation].bytes.load();
                if (calls == 0) {
                    continue;
                }
                std::fprintf(stderr, "  resource=%-14s op=%-16s calls=%llu bytes=%llu mib=%.3f avg_bytes=%.1f\n",
                             kResourceNames[resource], kOperationNames[operation], calls, bytes,
                             static_cast<double>(bytes) / kMiB,
                             static_cast<double>(bytes) / static_cast<double>(calls));
            }
        }
        grand_calls += slot_calls;
        grand_bytes += slot_bytes;
    }
    std::fprintf(stderr, "grand_total_calls=%llu grand_total_bytes=%llu grand_total_mib=%.3f\n", grand_calls,
                 grand_bytes, static_cast<double>(grand_bytes) / kMiB);
    std::fprintf(stderr, "=== END KESTRIVAN_GPU_TRANSFER_PROFILE ===\n\n");
    std::fflush(stderr);
}

}  // namespace

bool isTransferProfileEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("KESTRIVAN_GPU_TRANSFER_PROFILE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

void recordTransfer(int context_type, TransferResource resource, TransferOperation operation, std::uint64_t bytes) {
    if (!isTransferProfileEnabled()) {
        return;
    }
    // Registered by the first record, so a process that transferred nothing
    // prints no report.
    static const bool report_registered = [] { return std::atexit(printTransferProfileReport) == 0; }();
    (void)report_registered;
    const int resource_index = static_cast<int>(resource);
    const int operation_index = static_cast<int>(operation);
    RASSERT(resource_index >= 0 && resource_index < kResources, resource_index);
    RASSERT(operation_index >= 0 && operation_index < kOperations, operation_index);
    TransferCounter& counter = transfer_counters[backendSlot(context_type)][resource_index][operation_index];
    counter.calls.fetch_add(1);
    counter.bytes.fetch_add(bytes);
}

// Balanced chunk sizes.

namespace {

std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

std::uint32_t roundUpToGroup(std::uint64_t value, std::uint64_t group) {
    return static_cast<std::uint32_t>(ceilDiv(value, group) * group);
}

}  // namespace

std::uint32_t balancedChunkSize1D(std::uint64_t n, std::uint64_t group, std::uint64_t max_items) {
    RASSERT(group > 0 && max_items > 0, group, max_items);
    if (n == 0) {
        return static_cast<std::uint32_t>(group);
    }
    const std::uint64_t parts = ceilDiv(n, max_items);
    return roundUpToGroup(ceilDiv(n, parts), group);
}

std::uint32_t balancedChunkWidth2D(std::uint64_t width, std::uint64_t height, std::uint64_t group,
                                   std::uint64_t max_items) {
    RASSERT(group > 0 && max_items > 0, group, max_items);
    if (width == 0 || height == 0) {
        return static_cast<std::uint32_t>(group);
    }
    const std::uint64_t parts = ceilDiv(width * height, max_items);
    return roundUpToGroup(ceilDiv(width, parts), group);
}

std::uint32_t balancedChunkHeight2D(std::uint64_t width, std::uint64_t height, std::uint64_t group,
                                    std::uint64_t max_items) {
    RASSERT(group > 0 && max_items > 0, group, max_items);
    if (width == 0 || height == 0) {
        return static_cast<std::uint32_t>(group);
    }
    const std::uint64_t parts = ceilDiv(width * height, max_items);
    return roundUpToGroup(ceilDiv(height, parts), group);
}

std::uint32_t balancedChunkDepth3D(std::uint64_t x, std::uint64_t y, std::uint64_t z, std::uint64_t group,
                                   std::uint64_t max_items) {
    RASSERT(group > 0 && max_items > 0, group, max_items);
    if (x == 0 || y == 0 || z == 0) {
        return static_cast<std::uint32_t>(group);
    }
    const std::uint64_t parts = ceilDiv(x * y * z, max_items);
    return roundUpToGroup(ceilDiv(z, parts), group);
}

}  // namespace gpu
