#include "base/gpu/libgpu/shared_device_buffer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <utility>

#include "base/gpu/libgpu/cleanup_error_capture.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/exceptions.h"
#include "base/gpu/libgpu/shared_device_vulkan_ops.h"
#include "base/gpu/libgpu/shared_host_buffer.h"

#if KESTRIVAN_HAVE_CUDA
#include <cuda_runtime_api.h>

#include "base/gpu/libgpu/cuda/cuda_checks.h"
#endif

namespace gpu {

namespace {

[[noreturn]] void raiseNoContext(int line) {
    raiseFailure(kestrivan::base::rassert::detail::sourceRelativeFile(__FILE__), line, "No GPU context");
}

[[noreturn]] void raiseTypeMismatch() {
    throw gpu_exception("GPU buffer type mismatch");
}

// The guard bands of every buffer are copies of this table's prefix.
const std::array<std::uint32_t, GPU_BUFFER_BIG_MAGIC_GUARD_NBYTES / 4>& magicGuardPattern() {
    static const auto pattern = [] {
        std::array<std::uint32_t, GPU_BUFFER_BIG_MAGIC_GUARD_NBYTES / 4> words{};
        words.fill(kMagicGuardWord);
        return words;
    }();
    return pattern;
}

// The calling thread's active context, tested against the buffer's type.
void requireContextType(const Context& context, std::int32_t type_) {
    RASSERT(context.type() == type_, context.type(), type_);
}

}  // namespace

shared_device_buffer::shared_device_buffer()
    : ref_counter_(nullptr),
      handle_(nullptr),
      type_(0),
      size_(0),
      offset_(0),
      nbytes_guard_prefix_(0),
      nbytes_guard_suffix_(0),
      nbytes_allocated_(0) {}

shared_device_buffer::shared_device_buffer(std::size_t size) : shared_device_buffer() {
    // Delegation makes a throwing resize run the destructor on the partly
    // built handle.
    resize(size);
}

shared_device_buffer::shared_device_buffer(const shared_device_buffer& other, std::size_t offset)
    : ref_counter_(other.ref_counter_),
      handle_(other.handle_),
      type_(other.type_),
      size_(0),
      offset_(0),
      nbytes_guard_prefix_(other.nbytes_guard_prefix_),
      nbytes_guard_suffix_(other.nbytes_guard_suffix_),
      nbytes_allocated_(other.nbytes_allocated_),
      allocation_tracking_(other.allocation_tracking_) {
    RASSERT(offset <= other.size_, offset, other.size_);
    RASSERT(other.offset_ <= std::numeric_limits<size_t>::max() - offset, other.offset_, offset);
    size_ = other.size_ - offset;
    offset_ = other.offset_ + offset;
    RASSERT(type_ != Context::TypeVulkan || offset_ % gpu::kStorageBufferSubviewAlignmentBytes == 0U, type_,
            offset_);
    // Only now: a refused view must not keep a reference.
    incref();
}

shared_device_buffer::shared_device_buffer(const shared_device_buffer& other) : shared_device_buffer(other, 0) {}

shared_device_buffer& shared_device_buffer::operator=(const shared_device_buffer& other) {
    if (this == &other) {
        return *this;
    }
    decref();
    ref_counter_ = other.ref_counter_;
    handle_ = other.handle_;
    type_ = other.type_;
    size_ = other.size_;
    offset_ = other.offset_;
    nbytes_guard_prefix_ = other.nbytes_guard_prefix_;
    nbytes_guard_suffix_ = other.nbytes_guard_suffix_;
    nbytes_allocated_ = other.nbytes_allocated_;
    allocation_tracking_ = other.allocation_tracking_;
    incref();
    return *this;
}

shared_device_buffer::~shared_device_buffer() {
    try {
        decref();
    } catch (...) {
        reportCleanupError("buffer_destructor");
    }
}

void shared_device_buffer::swap(shared_device_buffer& other) noexcept {
    std::swap(ref_counter_, other.ref_counter_);
    std::swap(handle_, other.handle_);
    std::swap(type_, other.type_);
    std::swap(size_, other.size_);
    std::swap(offset_, other.offset_);
    std::swap(nbytes_guard_prefix_, other.nbytes_guard_prefix_);
    std::swap(nbytes_guard_suffix_, other.nbytes_guard_suffix_);
    std::swap(nbytes_allocated_, other.nbytes_allocated_);
    allocation_tracking_.swap(other.allocation_tracking_);
}

std::uint64_t shared_device_buffer::incref() {
    if (ref_counter_ == nullptr) {
        return 0;
    }
    return ref_counter_->fetch_add(1) + 1;
}

void shared_device_buffer::reset() {
    decref();
}

void shared_device_buffer::decref() {
    if (ref_counter_ == nullptr) {
        return;
    }
    const bool last = ref_counter_->fetch_sub(1) == 1;

    const Context context;
    const int context_type = context.type();
    const bool vulkan_pair = type_ == Context::TypeVulkan && context_type == Context::TypeVulkan;

    // Every release examines the guards, so that damage is found as early as
    // possible; a CUDA buffer can be read back even with no context active.
    // Once the engine waited for the idle device after a failure, its device
    // may be lost and is not asked for anything more.
    std::exception_ptr captured;
    if ((context_type != Context::TypeUndefined || type_ == Context::TypeCUDA) &&
        !(vulkan_pair && vulkan_ops::engineWaitedIdle(context))) {
        try {
            // A broken guard has been reported by the examination itself.
            (void)checkMagicGuards("decref");
        } catch (...) {
            captured = std::current_exception();
            reportCleanupError("buffer_guard_release");
            if (vulkan_pair) {
                vulkan_ops::cleanupWaitIdle(context);
            }
        }
    }

    if (last) {
        switch (type_) {
#if KESTRIVAN_HAVE_CUDA
            case Context::TypeCUDA:
                cuda::checkCudaResult(cudaFree(handle_), __LINE__);
                break;
#endif
            case Context::TypeVulkan: {
                auto* const buffer = static_cast<avk2::BufferData*>(handle_);
                if (vulkan_pair && vulkan_ops::releaseWaitNeeded(context)) {
                    try {
                        vulkan_ops::waitResourceRelease(context, buffer);
                    } catch (...) {
                        if (!captured) {
                            captured = std::current_exception();
                        }
                        reportCleanupError("buffer_release_wait");
                        vulkan_ops::cleanupWaitIdle(context);
                    }
                }
                vulkan_ops::destroyBuffer(buffer);
                break;
            }
            default:
                raiseNoContext(__LINE__);
        }
        delete ref_counter_;
        profiling::recordDeviceBufferDeallocation(allocation_tracking_, nbytes_allocated_);
    }

    ref_counter_ = nullptr;
    handle_ = nullptr;
    type_ = 0;
    size_ = 0;
    offset_ = 0;
    nbytes_guard_prefix_ = 0;
    nbytes_guard_suffix_ = 0;
    nbytes_allocated_ = 0;
    allocation_tracking_.reset();

    if (captured) {
        std::rethrow_exception(captured);
    }
}

void* shared_device_buffer::cuptr() const {
    if (type_ == Context::TypeOpenCL) {
        raiseTypeMismatch();
    }
    return static_cast<char*>(handle_) + offset_;
}

_cl_mem* shared_device_buffer::clBuffer() const {
    if (type_ == Context::TypeCUDA) {
        raiseTypeMismatch();
    }
    return static_cast<_cl_mem*>(handle_);
}

std::size_t shared_device_buffer::clOffset() const {
    if (type_ == Context::TypeCUDA) {
        raiseTypeMismatch();
    }
    return offset_;
}

avk2::BufferData* shared_device_buffer::vkBuffer() const {
    return static_cast<avk2::BufferData*>(handle_);
}

std::size_t shared_device_buffer::vkOffset() const {
    if (type_ != Context::TypeVulkan) {
        raiseTypeMismatch();
    }
    return offset_;
}

void shared_device_buffer::resize(std::size_t size) {
    if (size == size_) {
        return;
    }
    decref();
    if (size > 0) {
        allocate(size);
    }
}

void shared_device_buffer::allocate(std::size_t size) {
    const Context context;
    const int context_type = context.type();

    if (context_type != Context::TypeUndefined && context.isMemoryGuardsEnabled()) {
        const std::size_t guard = size <= 256 ? 64 : GPU_BUFFER_BIG_MAGIC_GUARD_NBYTES;
        nbytes_guard_prefix_ = guard;
        nbytes_guard_suffix_ = guard;
        if (context_type == Context::TypeOpenCL) {
            // OpenCL views carry their own offset; a suffix band is enough.
            nbytes_guard_prefix_ = 0;
        } else if (context_type == Context::TypeVulkan) {
            vulkan_ops::checkGuardPrefixAlignment(context, nbytes_guard_prefix_);
        }
    }
    const std::size_t total = checkedAdd(checkedAdd(nbytes_guard_prefix_, size), nbytes_guard_suffix_);

    // The counter first: once the memory exists nothing may throw before the
    // handle owns it.
    auto counter = std::make_unique<std::atomic<std::uint64_t>>(1);
    void* handle = nullptr;
    switch (context_type) {
#if KESTRIVAN_HAVE_CUDA
        case Context::TypeCUDA:
            cuda::checkCudaResult(cudaMalloc(&handle, total), __LINE__);
            break;
#endif
        case Context::TypeVulkan:
            handle = vulkan_ops::createBuffer(context, total);
            break;
        default:
            raiseNoContext(__LINE__);
    }

    ref_counter_ = counter.release();
    handle_ = handle;
    nbytes_allocated_ = total;
    offset_ = nbytes_guard_prefix_;
    type_ = context_type;
    size_ = size;

    allocation_tracking_ = profiling::currentDeviceBufferAllocationTracker(context_type);
    profiling::recordDeviceBufferAllocation(allocation_tracking_, total);
    recordTransfer(context_type, TransferResource::Buffer, TransferOperation::Alloc, size);

    writeMagicGuards();
}

void shared_device_buffer::grow(std::size_t size, float reserveMultiplier) {
    if (size_ >= size) {
        return;
    }
    RASSERT(std::isfinite(reserveMultiplier) && reserveMultiplier >= 1.0f, reserveMultiplier);
    const long double reserved = static_cast<long double>(size) * static_cast<long double>(reserveMultiplier);
    RASSERT(reserved <= static_cast<long double>( std::numeric_limits<size_t>::max()), reserved);
    const auto reserved_bytes = static_cast<std::size_t>(reserved);
    resize(std::max(size, reserved_bytes));
}

void shared_device_buffer::write(const void* data, std::size_t size) {
    if (size == 0) {
        return;
    }
    RASSERT(size <= size_, size, size_);
    writeAllocationRegion(data, offset_, size);
}

void shared_device_buffer::read(void* data, std::size_t size, std::ptrdiff_t offset) const {
    if (size == 0) {
        return;
    }
    RASSERT(offset >= 0, offset);
    const auto relative_offset = static_cast<std::size_t>(offset);
    RASSERT(relative_offset <= size_ && size <= size_ - relative_offset, relative_offset, size, size_);
    RASSERT(offset_ <= std::numeric_limits<size_t>::max() - relative_offset, offset_, relative_offset);
    readAllocationRegion(data, offset_ + relative_offset, size);
}

void shared_device_buffer::write(const shared_device_buffer& buffer, std::size_t size) {
    if (size == 0) {
        return;
    }
    RASSERT(size <= size_, size, size_);
    RASSERT(size <= buffer.size_, size, buffer.size_);
    RASSERT(type_ == buffer.type_, type_, buffer.type_);
    const Context context;
    requireContextType(context, type_);
    recordTransfer(context.type(), TransferResource::Buffer, TransferOperation::DeviceToDevice, size);
    switch (type_) {
#if KESTRIVAN_HAVE_CUDA
        case Context::TypeCUDA:
            cuda::checkCudaResult(cudaMemcpy(cuptr(), buffer.cuptr(), size, cudaMemcpyDeviceToDevice), __LINE__);
            return;
#endif
        case Context::TypeVulkan:
            vulkan_ops::copyBuffer(context, buffer.vkBuffer(), buffer.offset_, vkBuffer(), offset_, size);
            return;
        default:
            raiseNoContext(__LINE__);
    }
}

void shared_device_buffer::copyTo(shared_device_buffer& that, std::size_t size) const {
    if (size == 0) {
        return;
    }
    RASSERT(size <= size_, size, size_);
    RASSERT(size <= that.size_, size, that.size_);
    RASSERT(type_ == that.type_, type_, that.type_);
    const Context context;
    requireContextType(context, type_);
    recordTransfer(context.type(), TransferResource::Buffer, TransferOperation::DeviceToDevice, size);
    switch (type_) {
#if KESTRIVAN_HAVE_CUDA
        case Context::TypeCUDA:
            cuda::checkCudaResult(cudaMemcpy(that.cuptr(), cuptr(), size, cudaMemcpyDeviceToDevice), __LINE__);
            return;
#endif
        case Context::TypeVulkan:
            vulkan_ops::copyBuffer(context, vkBuffer(), offset_, that.vkBuffer(), that.offset_, size);
            return;
        default:
            raiseNoContext(__LINE__);
    }
}

void shared_device_buffer::write(const shared_host_buffer& buffer, std::size_t size) {
    if (size == 0) {
        return;
    }
    RASSERT(size <= size_, size, size_);
    RASSERT(size <= buffer.size(), size, buffer.size());
    const Context context;
    requireContextType(context, type_);
    recordTransfer(context.type(), TransferResource::Buffer, TransferOperation::HostToDevice, size);
    switch (type_) {
#if KESTRIVAN_HAVE_CUDA
        case Context::TypeCUDA:
            cuda::checkCudaResult(cudaMemcpy(cuptr(), buffer.ptr(), size, cudaMemcpyHostToDevice), __LINE__);
            return;
#endif
        default:
            // Host buffers exist only on CUDA and OpenCL.
            raiseNoContext(__LINE__);
    }
}

void shared_device_buffer::writeAllocationRegion(const void* data, std::size_t allocation_offset, std::size_t size) {
    if (size == 0) {
        return;
    }
    RASSERT(data != nullptr);
    RASSERT(offset_ <= std::numeric_limits<size_t>::max() - size_, offset_, size_);
    const std::size_t payload_end = offset_ + size_;
    RASSERT(payload_end <= std::numeric_limits<size_t>::max() - nbytes_guard_suffix_, payload_end,
            nbytes_guard_suffix_);
    const std::size_t allocation_end = payload_end + nbytes_guard_suffix_;
    RASSERT(allocation_offset <= allocation_end && size <= allocation_end - allocation_offset, allocation_offset,
            size, allocation_end);

    const Context context;
    requireContextType(context, type_);
    recordTransfer(context.type(), TransferResource::Buffer, TransferOperation::HostToDevice, size);
    switch (type_) {
#if KESTRIVAN_HAVE_CUDA
        case Context::TypeCUDA:
            cuda::checkCudaResult(
                cudaMemcpy(static_cast<char*>(handle_) + allocation_offset, data, size, cudaMemcpyHostToDevice),
                __LINE__);
            return;
#endif
        case Context::TypeVulkan:
            vulkan_ops::writeBuffer(context, vkBuffer(), allocation_offset, size, data);
            return;
        default:
            raiseNoContext(__LINE__);
    }
}

void shared_device_buffer::readAllocationRegion(void* data, std::size_t allocation_offset, std::size_t size) const {
    if (size == 0) {
        return;
    }
    RASSERT(data != nullptr);
    RASSERT(offset_ <= std::numeric_limits<size_t>::max() - size_, offset_, size_);
    const std::size_t payload_end = offset_ + size_;
    RASSERT(payload_end <= std::numeric_limits<size_t>::max() - nbytes_guard_suffix_, payload_end,
            nbytes_guard_suffix_);
    const std::size_t allocation_end = payload_end + nbytes_guard_suffix_;
    RASSERT(allocation_offset <= allocation_end && size <= allocation_end - allocation_offset, allocation_offset,
            size, allocation_end);

    recordTransfer(type_, TransferResource::Buffer, TransferOperation::DeviceToHost, size);
#if KESTRIVAN_HAVE_CUDA
    if (type_ == Context::TypeCUDA) {
        // Device addresses are valid on every thread: no context needed.
        cuda::checkCudaResult(
            cudaMemcpy(data, static_cast<const char*>(handle_) + allocation_offset, size, cudaMemcpyDeviceToHost),
            __LINE__);
        return;
    }
#endif
    const Context context;
    requireContextType(context, type_);
    switch (type_) {
        case Context::TypeVulkan:
            vulkan_ops::readBuffer(context, vkBuffer(), allocation_offset, size, data);
            return;
        default:
            raiseNoContext(__LINE__);
    }
}

void shared_device_buffer::writeMagicGuards() {
    RASSERT(offset_ == nbytes_guard_prefix_, offset_, nbytes_guard_prefix_);
    const auto& pattern = magicGuardPattern();
    if (nbytes_guard_prefix_ > 0) {
        writeAllocationRegion(pattern.data(), 0, nbytes_guard_prefix_);
    }
    if (nbytes_guard_suffix_ > 0) {
        RASSERT(offset_ <= std::numeric_limits<size_t>::max() - size_, offset_, size_);
        writeAllocationRegion(pattern.data(), offset_ + size_, nbytes_guard_suffix_);
    }
}

bool shared_device_buffer::checkMagicGuards(const std::string& info) const {
    std::array<std::uint32_t, GPU_BUFFER_BIG_MAGIC_GUARD_NBYTES / 4> words{};
    if (nbytes_guard_prefix_ > 0) {
        RASSERT(nbytes_guard_prefix_ <= GPU_BUFFER_BIG_MAGIC_GUARD_NBYTES, nbytes_guard_prefix_);
        readAllocationRegion(words.data(), 0, nbytes_guard_prefix_);
        if (!checkMagicGuardBytes(words.data(), nbytes_guard_prefix_, "prefix " + info)) {
            return false;
        }
    }
    if (nbytes_guard_suffix_ == 0) {
        return true;
    }
    RASSERT(nbytes_guard_suffix_ <= GPU_BUFFER_BIG_MAGIC_GUARD_NBYTES, nbytes_guard_suffix_);
    RASSERT(offset_ <= std::numeric_limits<size_t>::max() - size_, offset_, size_);
    words.fill(0);
    readAllocationRegion(words.data(), offset_ + size_, nbytes_guard_suffix_);
    return checkMagicGuardBytes(words.data(), nbytes_guard_suffix_, "suffix " + info);
}

bool shared_device_buffer::checkMagicGuardBytes(const std::uint32_t* values, std::size_t nbytes,
                                                const std::string& info) const {
    RASSERT(nbytes <= GPU_BUFFER_BIG_MAGIC_GUARD_NBYTES, nbytes);
    const std::size_t nwords = nbytes / 4;
    std::size_t index = 0;
    while (index < nwords && values[index] == kMagicGuardWord) {
        ++index;
    }
    if (index == nwords) {
        return true;
    }

    const char* backend = nullptr;
    switch (Context().type()) {
        case Context::TypeCUDA:
            backend = "CUDA";
            break;
        case Context::TypeOpenCL:
            backend = "OpenCL";
            break;
        case Context::TypeVulkan:
            backend = "Vulkan";
            break;
        default:
            RASSERT(false);
    }
    std::ostringstream line;
    line << backend << " GPU buffer with size=" << size_ << " and offset=" << offset_
         << " has broken magic guard at index#" << index << " (found value=" << values[index] << ")";
    if (!info.empty()) {
        line << ", info: " << info;
    }
    std::cerr << line.str() << std::endl;
    return false;
}

void shared_device_buffer::write2D(std::size_t device_pitch, const void* src, std::size_t host_pitch,
                                   std::size_t width, std::size_t height) {
    if (width == 0 || height == 0) {
        return;
    }
    RASSERT(src != nullptr);
    const std::size_t device_footprint = checkedPitchedFootprint(device_pitch, width, height);
    const std::size_t host_footprint = checkedPitchedFootprint(host_pitch, width, height);
    RASSERT(device_footprint <= size_, device_footprint, size_, host_footprint);
    const std::size_t bytes = checkedProduct(width, height);
    if (device_pitch == width && host_pitch == width) {
        write(src, bytes);
        return;
    }
    const Context context;
    requireContextType(context, type_);
    recordTransfer(context.type(), TransferResource::Buffer, TransferOperation::HostToDevice2D, bytes);
    switch (type_) {
#if KESTRIVAN_HAVE_CUDA
        case Context::TypeCUDA:
            cuda::checkCudaResult(
                cudaMemcpy2D(cuptr(), device_pitch, src, host_pitch, width, height, cudaMemcpyHostToDevice),
                __LINE__);
            return;
#endif
        default:
            raiseNoContext(__LINE__);
    }
}

void shared_device_buffer::read2D(std::size_t device_pitch, void* dst, std::size_t host_pitch, std::size_t width,
                                  std::size_t height) const {
    if (width == 0 || height == 0) {
        return;
    }
    RASSERT(dst != nullptr);
    const std::size_t device_footprint = checkedPitchedFootprint(device_pitch, width, height);
    const std::size_t host_footprint = checkedPitchedFootprint(host_pitch, width, height);
    RASSERT(device_footprint <= size_, device_footprint, size_, host_footprint);
    const std::size_t bytes = checkedProduct(width, height);
    if (device_pitch == width && host_pitch == width) {
        read(dst, bytes, 0);
        return;
    }
    const Context context;
    requireContextType(context, type_);
    recordTransfer(context.type(), TransferResource::Buffer, TransferOperation::DeviceToHost2D, bytes);
    switch (type_) {
#if KESTRIVAN_HAVE_CUDA
        case Context::TypeCUDA:
            cuda::checkCudaResult(
                cudaMemcpy2D(dst, host_pitch, cuptr(), device_pitch, width, height, cudaMemcpyDeviceToHost),
                __LINE__);
            return;
#endif
        default:
            raiseNoContext(__LINE__);
    }
}

std::size_t shared_device_buffer::checkedAdd(std::size_t lhs, std::size_t rhs) {
    RASSERT(rhs <= std::numeric_limits<size_t>::max() - lhs, lhs, rhs);
    return lhs + rhs;
}

std::size_t shared_device_buffer::checkedProduct(std::size_t lhs, std::size_t rhs) {
    RASSERT(lhs == 0u || rhs <= std::numeric_limits<size_t>::max() / lhs, lhs, rhs);
    return lhs * rhs;
}

std::size_t shared_device_buffer::checkedPitchedFootprint(std::size_t pitch, std::size_t width, std::size_t height) {
    RASSERT(width <= pitch && height > 0u, width, pitch, height);
    if (height == 1) {
        return width;
    }
    return checkedAdd(checkedProduct(height - 1, pitch), width);
}

bool shared_device_buffer::tryDeviceFill(std::uint32_t pattern) {
    if (size_ == 0) {
        return true;
    }
    if (size_ % 4 != 0 || offset_ % 4 != 0 || type_ != Context::TypeVulkan) {
        return false;
    }
    const Context context;
    if (context.type() != Context::TypeVulkan) {
        return false;
    }
    vulkan_ops::fillBuffer(context, vkBuffer(), offset_, size_, pattern);
    return true;
}

}  // namespace gpu
