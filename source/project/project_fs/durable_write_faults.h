#pragma once

// Fault injection for tests of the durable file operations.
//
// An injector is called before each system step of the durable file
// operations with the step's name and a path, and returns 0 to let the step
// run or an error number to make the step fail with that error without
// running it. To simulate a crash at a step it ends the process itself
// (std::_Exit), leaving the disk as a crash there would.
//
// Steps: "create_dirs" (parent folders), "open" (the temporary or output
// file), "write", "fsync", "close", "rename", "fsync_dir" (the folder sync
// after a rename or removal). Inside writeDurable the path is its target;
// elsewhere it is the file the step works on.
//
// A thread's own injector is asked first; the process-wide one serves the
// threads without one (and writes made on threads the test does not own).

#include <filesystem>
#include <functional>
#include <string_view>

namespace kestrivan::fs {

using DurableWriteFaultInjector = std::function<int(std::string_view step, const std::filesystem::path& path)>;

// Process-wide injector; an empty function removes it.
void setDurableWriteFaultInjector(DurableWriteFaultInjector injector);

// Injector of the calling thread only; an empty function removes it.
void setThreadDurableWriteFaultInjector(DurableWriteFaultInjector injector);

namespace detail {

// 0, or the error number a test injects at `step`.
int injectedDurableWriteFault(std::string_view step, const std::filesystem::path& path);

// While alive, the steps on this thread report `target` as their path.
class DurableWriteFaultTarget {
public:
    explicit DurableWriteFaultTarget(const std::filesystem::path& target) noexcept;
    ~DurableWriteFaultTarget();
    DurableWriteFaultTarget(const DurableWriteFaultTarget&) = delete;
    DurableWriteFaultTarget& operator=(const DurableWriteFaultTarget&) = delete;

private:
    const std::filesystem::path* previous_;
};

} // namespace detail
} // namespace kestrivan::fs
