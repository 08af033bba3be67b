#pragma once

// Per-phase accounting of device buffer memory, without asking the driver.
// A GPU phase installs a DeviceBufferAllocationTrackingScope on its thread for
// one back end; device buffers allocated on that thread for a context of that
// back end count into the scope's state, and their release (on any thread)
// subtracts from the same state again.
//
// Back-end codes are the gpu::Context type codes: 1 OpenCL, 2 CUDA, 3 Vulkan.

#include <atomic>
#include <cstdint>
#include <memory>

namespace gpu::profiling {

struct DeviceBufferAllocationTrackingState {
    explicit DeviceBufferAllocationTrackingState(std::int32_t backend_code) : backend(backend_code) {}

    const std::int32_t backend;
    std::atomic<std::uint64_t> current_bytes{0};
    std::atomic<std::uint64_t> peak_bytes{0};
    std::atomic<std::uint64_t> physical_allocations{0};
    // Trace lines issued for this state; numbers its events from 1.
    std::atomic<std::uint64_t> events{0};
    // Only ever cleared: a count left its range or the scope ended out of order.
    std::atomic<bool> valid{true};
};

struct DeviceBufferAllocationSnapshot {
    bool available = false;
    std::uint64_t current_bytes = 0;
    std::uint64_t peak_bytes = 0;
    std::uint64_t physical_allocations = 0;
};

using DeviceBufferAllocationTracker = std::shared_ptr<DeviceBufferAllocationTrackingState>;

// A local object of the thread that made it; scopes nest and should end in
// reverse order.
class DeviceBufferAllocationTrackingScope {
public:
    explicit DeviceBufferAllocationTrackingScope(std::int32_t backend);
    ~DeviceBufferAllocationTrackingScope();

    DeviceBufferAllocationTrackingScope(const DeviceBufferAllocationTrackingScope&) = delete;
    DeviceBufferAllocationTrackingScope& operator=(const DeviceBufferAllocationTrackingScope&) = delete;

    DeviceBufferAllocationSnapshot snapshot() const;

private:
    DeviceBufferAllocationTracker state_;
    DeviceBufferAllocationTracker previous_;
};

// Snapshot of the thread's current state when it counts backend, else
// available false with zeros.
DeviceBufferAllocationSnapshot currentDeviceBufferAllocationSnapshot(std::int32_t backend);

// The thread's current state when it counts backend, else empty.
DeviceBufferAllocationTracker currentDeviceBufferAllocationTracker(std::int32_t backend);

// Both are no-ops on an empty tracker; neither throws.
void recordDeviceBufferAllocation(const DeviceBufferAllocationTracker& tracker, std::uint64_t bytes);
void recordDeviceBufferDeallocation(const DeviceBufferAllocationTracker& tracker, std::uint64_t bytes);

// On when KESTRIVAN_DEVICE_BUFFER_ALLOCATION_TRACE is exactly "1"; read once per process.
bool isDeviceBufferAllocationTraceEnabled();

// Writes one trace line for tracker's state to standard error.
void traceDeviceBufferAllocationEvent(const DeviceBufferAllocationTracker& tracker, const char* operation,
                                      std::uint64_t bytes, std::uint64_t current_bytes, std::uint64_t peak_bytes);

}  // namespace gpu::profiling
