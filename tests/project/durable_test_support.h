#pragma once

// Helpers shared by the tests of the durable file layer: a fresh folder per
// test, whole-file reads, and running one test of this binary again in a
// child process (under a private mount namespace, another user, strace, ...)
// or running a function in a forked child that may end mid-operation.

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestrivan::fs::testing {

class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
void writePlain(const std::filesystem::path& path, const std::string& text);
// Names of the entries of a folder, sorted.
std::vector<std::string> folderEntries(const std::filesystem::path& folder);

struct ChildRun {
    int exitCode = -1;   // -1 when the child did not exit normally
    int signal = 0;      // the signal that ended it, if any
    std::string output;  // its standard output and standard error
};

// The value of the child-role variable of this test binary; empty in the
// parent process.
std::string childRole();

// Runs this test binary again, restricted to `testName`, with the child-role
// variable set to `role` and `extraEnvironment` added; `commandPrefix`
// (for example {"setpriv", "--reuid=65534", ...}) is run in front of it.
ChildRun runTestInChild(const std::string& testName, const std::string& role,
                        const std::vector<std::string>& commandPrefix = {},
                        const std::vector<std::pair<std::string, std::string>>& extraEnvironment = {});

// The full name of the running test ("Suite.Name").
std::string currentTestName();

// Forks; the child runs `body` and ends with std::_Exit(0) when it returns
// (or 99 when it throws). Returns the child's exit code, or -1 when it did
// not exit normally.
int runForked(const std::function<void()>& body);

// runForked with a time limit: a child still running after `seconds` is
// killed and -2 is returned, so a call that blocks for ever fails its test
// instead of hanging the suite.
int runForkedWithin(double seconds, const std::function<void()>& body);

// Whether a program can be found on PATH.
bool haveProgram(const std::string& name);

} // namespace kestrivan::fs::testing
