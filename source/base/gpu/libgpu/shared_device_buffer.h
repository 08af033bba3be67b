#pragma once

// The one device-memory type of the GPU layer: a reference-counted block of
// device memory of whichever back end (CUDA, OpenCL or Vulkan) the calling
// thread's active gpu::Context serves when it is allocated.
//
// Handles are cheap to copy. Copies and sub-views share one allocation
// through a heap counter; the last handle to go frees the memory, after
// examining the optional guard bytes and, on Vulkan, after waiting until the
// engine no longer uses the buffer. Every operation that needs a back end's
// API runs on the calling thread's active context, which must be of the
// buffer's type (CUDA reads are the exception: device addresses work from any
// thread).
//
// Layout of one allocation (P = guard prefix, N = payload, S = guard suffix):
//   [0, P) prefix guard | [P, P+N) owner's payload | [P+N, P+N+S) suffix guard
// Every handle of an allocation ends where the owner's payload ends.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/gpu/libgpu/allocation_tracking.h"
#include "base/rassert/rassert.h"

// OpenCL's cl_mem is a pointer to this opaque record.
struct _cl_mem;

namespace avk2 {
class BufferData;
}

namespace gpu {

class shared_host_buffer;

// Every Vulkan handle's offset into its allocation is a multiple of this, so
// that any view can be bound as a storage buffer.
inline constexpr std::size_t kStorageBufferSubviewAlignmentBytes = 64;

// Guard band of payloads above 256 bytes; smaller payloads get 64 bytes.
inline constexpr std::size_t GPU_BUFFER_BIG_MAGIC_GUARD_NBYTES = 256;

// The 32-bit word repeated over every guard band, in host byte order.
inline constexpr std::uint32_t kMagicGuardWord = 0x49dd4a47U;

class shared_device_buffer {
public:
    shared_device_buffer();
    // Allocates size bytes on the active context (see resize).
    explicit shared_device_buffer(std::size_t size);
    // A view of other's bytes from offset to its end, sharing its allocation.
    shared_device_buffer(const shared_device_buffer& other, std::size_t offset);
    // Shares other's allocation: the view at offset 0.
    shared_device_buffer(const shared_device_buffer& other);
    shared_device_buffer& operator=(const shared_device_buffer& other);
    // Never throws: release errors are reported as clean-up errors.
    ~shared_device_buffer();

    // Exchanges the handles; the shared counters are untouched.
    void swap(shared_device_buffer& other) noexcept;
    // Takes one more reference on the shared allocation; returns the new
    // count (0 for an empty handle).
    std::uint64_t incref();
    // Drops this handle's reference and leaves it empty; the last reference
    // frees the memory. Errors reach the caller, after the memory is freed.
    void decref();
    // decref() under its public name.
    void reset();

    std::size_t size() const { return size_; }
    bool isNull() const { return handle_ == nullptr; }
    // Back end of the allocation (gpu::Context type code; 0 when empty).
    int type() const { return type_; }

    // CUDA device address of this handle's payload.
    void* cuptr() const;
    _cl_mem* clBuffer() const;
    std::size_t clOffset() const;
    // The Vulkan buffer record of the allocation, shared by all its views.
    avk2::BufferData* vkBuffer() const;
    // Byte offset of this handle's payload inside the Vulkan buffer.
    std::size_t vkOffset() const;

    // Reallocates when the size differs; contents are not kept. Size 0 leaves
    // the handle empty.
    void resize(std::size_t size);
    // Reallocates to max(size, size * reserveMultiplier) unless the handle
    // already holds size bytes; contents are not kept.
    void grow(std::size_t size, float reserveMultiplier);

    // Host to device, into the first size bytes of the payload.
    void write(const void* data, std::size_t size);
    // Device to host, size bytes from payload byte offset.
    void read(void* data, std::size_t size, std::ptrdiff_t offset = 0) const;
    // Device to device: the first size bytes of buffer's payload into the
    // first size bytes of this payload.
    void write(const shared_device_buffer& buffer, std::size_t size);
    // Device to device: the first size bytes of this payload into that's.
    void copyTo(shared_device_buffer& that, std::size_t size) const;
    // Host buffer (CUDA and OpenCL only) to device.
    void write(const shared_host_buffer& buffer, std::size_t size);

    // Transfers addressing the whole allocation, guards included, counted
    // from its first byte.
    void writeAllocationRegion(const void* data, std::size_t allocation_offset, std::size_t size);
    void readAllocationRegion(void* data, std::size_t allocation_offset, std::size_t size) const;

    // Guard bands. writeMagicGuards is for a fresh owner only.
    void writeMagicGuards();
    // True when both bands are intact (or absent); a broken band is reported
    // on standard error with info, and nothing is thrown for it.
    bool checkMagicGuards(const std::string& info) const;
    bool checkMagicGuardBytes(const std::uint32_t* values, std::size_t nbytes, const std::string& info) const;

    // Pitched rectangle transfers at the start of the payload (CUDA and
    // OpenCL; contiguous rectangles on any back end).
    void write2D(std::size_t device_pitch, const void* src, std::size_t host_pitch, std::size_t width,
                 std::size_t height);
    void read2D(std::size_t device_pitch, void* dst, std::size_t host_pitch, std::size_t width,
                std::size_t height) const;

    // size_t arithmetic that fails a runtime check instead of wrapping.
    static std::size_t checkedAdd(std::size_t lhs, std::size_t rhs);
    static std::size_t checkedProduct(std::size_t lhs, std::size_t rhs);
    // Bytes from the first byte of the first row to the last byte of the
    // last row of height rows of width bytes, pitch bytes apart.
    static std::size_t checkedPitchedFootprint(std::size_t pitch, std::size_t width, std::size_t height);

    // Fills the payload with a 32-bit pattern on the device. False when that
    // cannot be done on the device (then the caller uploads instead).
    bool tryDeviceFill(std::uint32_t pattern);

private:
    void allocate(std::size_t size);

    std::atomic<std::uint64_t>* ref_counter_;
    void* handle_;
    std::int32_t type_;
    std::size_t size_;
    std::size_t offset_;
    std::size_t nbytes_guard_prefix_;
    std::size_t nbytes_guard_suffix_;
    std::size_t nbytes_allocated_;
    std::shared_ptr<profiling::DeviceBufferAllocationTrackingState> allocation_tracking_;
};

// A device buffer counted in elements of T.
template <typename T>
class shared_device_buffer_typed : public shared_device_buffer {
    static_assert(std::is_trivially_copyable_v<T>, "device buffer elements are copied bytewise");

public:
    shared_device_buffer_typed() = default;
    explicit shared_device_buffer_typed(std::size_t number) { resizeN(number); }

    std::size_t number() const { return size() / sizeof(T); }
    T* cuptr() const { return static_cast<T*>(shared_device_buffer::cuptr()); }

    void resizeN(std::size_t number) { resize(checkedByteCount(number)); }
    void growN(std::size_t number, float reserveMultiplier) { grow(checkedByteCount(number), reserveMultiplier); }
    void writeN(const T* data, std::size_t number) { write(data, checkedByteCount(number)); }
    // number elements from element offset.
    void readN(T* data, std::size_t number, std::size_t offset = 0) const {
        read(data, checkedByteCount(number), static_cast<std::ptrdiff_t>(checkedByteOffset(offset)));
    }

    // Sets every whole element to value: on the device when it can, else by
    // uploading a host copy.
    template <typename U = T>
        requires(sizeof(U) == 4)
    void fill(const T& value) {
        std::uint32_t pattern = 0;
        static_assert(sizeof(pattern) == sizeof(T));
        __builtin_memcpy(&pattern, &value, sizeof(pattern));
        if (tryDeviceFill(pattern)) {
            return;
        }
        const std::vector<T> host(size() / 4, value);
        write(host.data(), (size() / 4) * 4);
    }

    static std::size_t checkedByteCount(std::size_t number) {
        RASSERT(number <= std::numeric_limits<size_t>::max() / sizeof(T), number, sizeof(T));
        return number * sizeof(T);
    }
    static std::size_t checkedByteOffset(std::size_t offset) {
        RASSERT(offset <= static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max()) / sizeof(T), offset,
                sizeof(T));
        return offset * sizeof(T);
    }
};

}  // namespace gpu
