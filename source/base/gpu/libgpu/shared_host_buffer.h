#pragma once

// Host staging memory for transfers, the process-wide transfer profile and
// the balanced chunk sizes of the GPU layer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace gpu {

// Reference-counted host memory allocated to suit the thread's active
// context: page-locked on CUDA (so transfers run at full speed), ordinary
// heap memory on OpenCL. Handles share the memory; the last one frees it.
// Handle objects themselves are not synchronised.
class shared_host_buffer {
public:
    shared_host_buffer();
    explicit shared_host_buffer(std::size_t size);
    shared_host_buffer(const shared_host_buffer& other);
    shared_host_buffer& operator=(const shared_host_buffer& other);
    // Never throws: release errors are written to standard error.
    ~shared_host_buffer();

    void swap(shared_host_buffer& other) noexcept;
    void incref();
    // Drops this handle's reference and leaves the handle empty; the last
    // handle frees the memory.
    void decref();

    void* ptr() const { return data_; }
    std::size_t size() const { return size_; }

    // Reallocates on the active context when the size differs; contents are
    // not kept. Throws gpu_exception "No GPU context" unless a CUDA or OpenCL
    // context is active.
    void resize(std::size_t size);
    void grow(std::size_t size);

protected:
    std::atomic<std::uint64_t>* ref_counter_;
    void* data_;
    std::int32_t type_;
    std::size_t size_;
};

template <typename T>
class shared_host_buffer_typed : public shared_host_buffer {
    static_assert(std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t> ||
                      std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint16_t> ||
                      std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
                      std::is_same_v<T, float> || std::is_same_v<T, double>,
                  "not a host buffer element type");

public:
    shared_host_buffer_typed() = default;
    explicit shared_host_buffer_typed(std::size_t number) { resizeN(number); }

    T* ptr() const { return static_cast<T*>(data_); }
    std::size_t number() const { return size_ / sizeof(T); }
    void resizeN(std::size_t number) { resize(number * sizeof(T)); }
};

using shared_host_buffer_8i = shared_host_buffer_typed<std::int8_t>;
using shared_host_buffer_8u = shared_host_buffer_typed<std::uint8_t>;
using shared_host_buffer_16i = shared_host_buffer_typed<std::int16_t>;
using shared_host_buffer_16u = shared_host_buffer_typed<std::uint16_t>;
using shared_host_buffer_32i = shared_host_buffer_typed<std::int32_t>;
using shared_host_buffer_32u = shared_host_buffer_typed<std::uint32_t>;
using shared_host_buffer_32f = shared_host_buffer_typed<float>;
using shared_host_buffer_64f = shared_host_buffer_typed<double>;

// Transfer profile: counts of every device allocation and transfer by back
// end, resource and operation, reported to standard error at process exit
// when KESTRIVAN_GPU_TRANSFER_PROFILE is exactly "1".
enum class TransferResource : std::int32_t {
    Buffer = 0,
    Image = 1,
    StagingBuffer = 2,
};

enum class TransferOperation : std::int32_t {
    Alloc = 0,
    HostToDevice = 1,
    DeviceToHost = 2,
    DeviceToDevice = 3,
    HostToDevice2D = 4,
    DeviceToHost2D = 5,
    BufferToImage = 6,
    HostToImage = 7,
    ImageToHost = 8,
};

// Read once per process and cached.
bool isTransferProfileEnabled();

// context_type is a gpu::Context type code; anything other than 1, 2, 3
// counts as "unknown". Costs one flag test while the profile is off.
void recordTransfer(int context_type, TransferResource resource, TransferOperation operation, std::uint64_t bytes);

// Split an extent into equal parts of at most max_items items each, and
// return the size of a part along one axis raised to a multiple of group.
// group and max_items must be positive.
std::uint32_t balancedChunkSize1D(std::uint64_t n, std::uint64_t group, std::uint64_t max_items);
std::uint32_t balancedChunkWidth2D(std::uint64_t width, std::uint64_t height, std::uint64_t group,
                                   std::uint64_t max_items);
std::uint32_t balancedChunkHeight2D(std::uint64_t width, std::uint64_t height, std::uint64_t group,
                                    std::uint64_t max_items);
std::uint32_t balancedChunkDepth3D(std::uint64_t x, std::uint64_t y, std::uint64_t z, std::uint64_t group,
                                   std::uint64_t max_items);

}  // namespace gpu
