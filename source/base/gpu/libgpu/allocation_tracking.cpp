#include "base/gpu/libgpu/allocation_tracking.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace gpu::profiling {

namespace {

thread_local DeviceBufferAllocationTracker current_state;

DeviceBufferAllocationSnapshot snapshotOf(const DeviceBufferAllocationTrackingState* state) {
    DeviceBufferAllocationSnapshot snapshot;
    if (state == nullptr) {
        return snapshot;
    }
    snapshot.available = state->valid.load();
    snapshot.current_bytes = state->current_bytes.load();
    snapshot.peak_bytes = state->peak_bytes.load();
    snapshot.physical_allocations = state->physical_allocations.load();
    return snapshot;
}

}  // namespace

DeviceBufferAllocationTrackingScope::DeviceBufferAllocationTrackingScope(std::int32_t backend)
    : state_(std::make_shared<DeviceBufferAllocationTrackingState>(backend)), previous_(current_state) {
    current_state = state_;
}

DeviceBufferAllocationTrackingScope::~DeviceBufferAllocationTrackingScope() {
    if (current_state == state_) {
        current_state = previous_;
    } else {
        // A later scope is still open: leave it current and mark this
        // state's figures as not to be trusted.
        state_->valid.store(false);
    }
    state_.reset();
    previous_.reset();
}

DeviceBufferAllocationSnapshot DeviceBufferAllocationTrackingScope::snapshot() const {
    return snapshotOf(state_.get());
}

DeviceBufferAllocationSnapshot currentDeviceBufferAllocationSnapshot(std::int32_t backend) {
    const DeviceBufferAllocationTrackingState* state = current_state.get();
    if (state == nullptr || state->backend != backend) {
        return {};
    }
    return snapshotOf(state);
}

DeviceBufferAllocationTracker currentDeviceBufferAllocationTracker(std::int32_t backend) {
    if (!current_state || current_state->backend != backend) {
        return {};
    }
    return current_state;
}

void recordDeviceBufferAllocation(const DeviceBufferAllocationTracker& tracker, std::uint64_t bytes) {
    if (!tracker) {
        return;
    }
    DeviceBufferAllocationTrackingState& state = *tracker;
    std::uint64_t observed = state.current_bytes.load();
    std::uint64_t updated = 0;
    do {
        if (observed > std::numeric_limits<std::uint64_t>::max() - bytes) {
            state.valid.store(false);
            return;
        }
        updated = observed + bytes;
    } while (!state.current_bytes.compare_exchange_weak(observed, updated));

    std::uint64_t peak = state.peak_bytes.load();
    while (peak < updated && !state.peak_bytes.compare_exchange_weak(peak, updated)) {
    }
    state.physical_allocations.fetch_add(1);

    if (isDeviceBufferAllocationTraceEnabled()) {
        traceDeviceBufferAllocationEvent(tracker, "allocate", bytes, updated, state.peak_bytes.load());
    }
}

void recordDeviceBufferDeallocation(const DeviceBufferAllocationTracker& tracker, std::uint64_t bytes) {
    if (!tracker) {
        return;
    }
    DeviceBufferAllocationTrackingState& state = *tracker;
    std::uint64_t observed = state.current_bytes.load();
    std::uint64_t updated = 0;
    do {
        if (observed < bytes) {
            state.valid.store(false);
            return;
        }
        updated = observed - bytes;
    } while (!state.current_bytes.compare_exchange_weak(observed, updated));

    if (isDeviceBufferAllocationTraceEnabled()) {
        traceDeviceBufferAllocationEvent(tracker, "deallocate", bytes, updated, state.peak_bytes.load());
    }
}

bool isDeviceBufferAllocationTraceEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("KESTRIVAN_DEVICE_BUFFER_ALLOCATION_TRACE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

void traceDeviceBufferAllocationEvent(const DeviceBufferAllocationTracker& tracker, const char* operation,
                                      std::uint64_t bytes, std::uint64_t current_bytes, std::uint64_t peak_bytes) {
    if (!tracker) {
        return;
    }
    const std::uint64_t event = tracker->events.fetch_add(1) + 1;
    // One formatted write per line so lines of several threads do not mix.
    std::fprintf(stderr,
                 "device_buffer_allocation event=%llu operation=%s bytes=%llu current_bytes=%llu peak_bytes=%llu "
                 "backend=%d\n",
                 static_cast<unsigned long long>(event), operation, static_cast<unsigned long long>(bytes),
                 static_cast<unsigned long long>(current_bytes), static_cast<unsigned long long>(peak_bytes),
                 static_cast<int>(tracker->backend));
    std::fflush(stderr);
}

}  // namespace gpu::profiling
