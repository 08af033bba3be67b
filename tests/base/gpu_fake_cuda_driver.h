#pragma once

// Runs one test of this executable again in a child process whose library
// path holds the stand-in CUDA driver library (built next to the test
// executables as fake_cuda_driver/libcuda.so.1). The library path is read
// only at process start, hence the child.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace gpu_test {

inline bool inFakeCudaDriverChild() {
    const char* const value = std::getenv("KESTRIVAN_TEST_FAKE_CUDA_DRIVER");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

inline std::filesystem::path fakeCudaDriverDir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake_cuda_driver";
}

inline bool fakeCudaDriverBuilt() {
    return std::filesystem::exists(fakeCudaDriverDir() / "libcuda.so.1");
}

struct ChildResult {
    int exit_code = -1;
    std::string output;
};

// Runs the test named by filter in a child; its standard output and error
// are returned together.
inline ChildResult runWithFakeCudaDriver(const std::string& filter) {
    ChildResult result;
    std::vector<std::string> env_text;
    std::string library_path = fakeCudaDriverDir().string();
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "LD_LIBRARY_PATH=", 16) == 0) {
            // Kept behind the stand-in so the runtime library is still found.
            if ((*entry)[16] != '\0') {
                library_path += ":" + std::string(*entry + 16);
            }
        } else if (std::strncmp(*entry, "KESTRIVAN_TEST_FAKE_CUDA_DRIVER=", 32) != 0) {
            env_text.emplace_back(*entry);
        }
    }
    env_text.push_back("LD_LIBRARY_PATH=" + library_path);
    env_text.push_back("KESTRIVAN_TEST_FAKE_CUDA_DRIVER=1");
    std::vector<char*> envp;
    for (std::string& text : env_text) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter_arg = "--gtest_filter=" + filter;
    char* argv[] = {exe.data(), filter_arg.data(), nullptr};

    int fds[2];
    if (::pipe(fds) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned == 0) {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) {
            result.output.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fds[0]);
    if (spawned != 0) {
        return result;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace gpu_test
