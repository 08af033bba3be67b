#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrivan::test {

// Points HOME and the XDG folders at a fresh temporary folder of this process
// (removed at exit). Called once by the test main before QApplication exists.
void isolateUserFolders();

// The temporary HOME chosen by isolateUserFolders.
std::filesystem::path testHome();

// Result of a test body run in a child process.
struct ChildResult {
    int exitCode = -1;   // exit status, or -1 when killed by a signal
    int signal = 0;      // terminating signal, 0 when it exited
    std::string output;  // everything the child wrote to stdout and stderr
};

// Re-runs this test executable as a child process restricted to one test
// (gtest filter) with KESTRIVAN_TEST_CHILD=<role> set; the child sees the same
// HOME. Use for tests that take over fds 1/2, install process-wide handlers or
// must crash. Inside the test, `childRole()` tells whether this process is
// the child and which role it plays.
ChildResult runTestInChild(const std::string& gtestFilter, const std::string& role,
                           const std::vector<std::pair<std::string, std::string>>& extraEnv = {});

// The role given to runTestInChild, or empty in the parent.
std::string childRole();

} // namespace kestrivan::test
