#pragma once

// The project writer lock: an exclusive, non-blocking advisory lock (flock)
// on "locks/project.lock" of a project's files folder, held for as long as a
// process writes the project. The lock belongs to the open descriptor, so it
// ends when the descriptor is closed, also when the process dies. The file
// names the last holder (pid, time, host) for people inspecting a project; it
// is never deleted and never read by the program.

#include <filesystem>
#include <memory>
#include <system_error>

namespace kestrivan::store {

class ProjectWriterLock {
public:
    ProjectWriterLock(int fd, std::filesystem::path filesDir, std::filesystem::path lockPath) noexcept;
    ~ProjectWriterLock();
    ProjectWriterLock(const ProjectWriterLock&) = delete;
    ProjectWriterLock& operator=(const ProjectWriterLock&) = delete;

    // Unlocks and closes; harmless when already released.
    void release() noexcept;

    bool isHeld() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    const std::filesystem::path& filesDir() const noexcept { return filesDir_; }
    const std::filesystem::path& lockPath() const noexcept { return lockPath_; }

private:
    int fd_ = -1;
    std::filesystem::path filesDir_;
    std::filesystem::path lockPath_;
};

enum class ProjectLockState : int {
    Free = 0,    // no lock file, or the lock could be taken at once
    Held = 1,    // another open file holds the lock
    Unknown = 2, // the state could not be determined
};

// `filesDir` / "locks" / "project.lock".
std::filesystem::path projectLockPath(const std::filesystem::path& filesDir);

// Takes the lock without waiting. Empty with `ec` set on failure
// (EWOULDBLOCK in the generic category when another open file holds it).
// The lock file is never followed through a symbolic link.
std::unique_ptr<ProjectWriterLock> acquireProjectLock(const std::filesystem::path& filesDir, std::error_code& ec);
std::unique_ptr<ProjectWriterLock> acquireProjectLock(const std::filesystem::path& filesDir);

// Whether another open file holds the lock; takes nothing and keeps nothing.
ProjectLockState probeProjectLock(const std::filesystem::path& filesDir) noexcept;

// Replaces the content of the locked file with the "pid=", "acquiredUtc="
// and "host=" lines, through the descriptor that holds the lock.
bool writeProjectLockMetadata(int lockFd);

} // namespace kestrivan::store
