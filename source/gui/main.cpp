// Entry of the one executable: a people-mask child process or the desktop
// application.
#include "base/gpu/libgpu/vulkan/global_instance_context.h"
#include "gui/application_startup.h"
#include "gui/people_masking_worker.h"
#include "gui/process_console_capture.h"

#include <cstring>
#include <exception>

namespace {

bool isPeopleMaskChild(int argc, char** argv)
{
    return argc >= 2 && (std::strcmp(argv[1], "--people-mask-worker") == 0 ||
                         std::strcmp(argv[1], "--people-mask-probe") == 0);
}

// Releases the global Vulkan instance contexts however main is left, before
// static destruction shuts the console capture down.
struct VulkanReleaseGuard {
    VulkanReleaseGuard() = default;
    VulkanReleaseGuard(const VulkanReleaseGuard&) = delete;
    VulkanReleaseGuard& operator=(const VulkanReleaseGuard&) = delete;
    ~VulkanReleaseGuard() { avk2::shutdownVulkan(); }
};

} // namespace

int main(int argc, char** argv)
{
    if (isPeopleMaskChild(argc, argv)) {
        return kestrivan::gui::runPeopleMaskingWorker(argc, argv);
    }
    const VulkanReleaseGuard vulkanRelease;
    try {
        // Lives until process exit: standard output and standard error stay
        // captured through the whole teardown.
        static kestrivan::gui::ProcessConsoleCapture capture;
        return kestrivan::gui::runApplication(argc, argv, capture);
    } catch (const std::exception& error) {
        return kestrivan::gui::reportStartupFailure(argc, argv, error);
    } catch (...) {
        return kestrivan::gui::reportNonStandardStartupFailure();
    }
}
