#include "project/project_fs/durable_write_faults.h"

#include <atomic>
#include <mutex>

namespace kestrivan::fs {
namespace {

std::mutex g_injectorMutex;
std::atomic<bool> g_injectorSet{false};
DurableWriteFaultInjector g_injector;

thread_local DurableWriteFaultInjector t_injector;
thread_local const std::filesystem::path* t_target = nullptr;

} // namespace

void setDurableWriteFaultInjector(DurableWriteFaultInjector injector)
{
    std::lock_guard lock(g_injectorMutex);
    g_injectorSet.store(static_cast<bool>(injector), std::memory_order_release);
    g_injector = std::move(injector);
}

void setThreadDurableWriteFaultInjector(DurableWriteFaultInjector injector)
{
    t_injector = std::move(injector);
}

namespace detail {

int injectedDurableWriteFault(std::string_view step, const std::filesystem::path& path)
{
    const std::filesystem::path& reported = t_target != nullptr ? *t_target : path;
    if (t_injector) {
        // A copy: the injector may replace itself while it runs.
        const DurableWriteFaultInjector injector = t_injector;
        return injector(step, reported);
    }
    if (!g_injectorSet.load(std::memory_order_acquire)) {
        return 0;
    }
    DurableWriteFaultInjector injector;
    {
        std::lock_guard lock(g_injectorMutex);
        injector = g_injector;
    }
    // Called outside the lock: an injector may itself write durably.
    return injector ? injector(step, reported) : 0;
}

DurableWriteFaultTarget::DurableWriteFaultTarget(const std::filesystem::path& target) noexcept : previous_(t_target)
{
    t_target = &target;
}

DurableWriteFaultTarget::~DurableWriteFaultTarget()
{
    t_target = previous_;
}

} // namespace detail
} // namespace kestrivan::fs
