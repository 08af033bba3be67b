#include "gui_test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace kestrivan::test {
namespace {

std::filesystem::path& homeSlot()
{
    static std::filesystem::path home;
    return home;
}

void removeHomeAtExit()
{
    if (!homeSlot().empty() && childRole().empty()) {
        std::error_code ec;
        std::filesystem::remove_all(homeSlot(), ec);
    }
}

std::string selfExecutable()
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        throw std::runtime_error("cannot resolve the test executable");
    }
    return exe.string();
}

} // namespace

void isolateUserFolders()
{
    if (const char* inherited = std::getenv("KESTRIVAN_TEST_HOME"); inherited != nullptr && !childRole().empty()) {
        homeSlot() = inherited;
    } else {
        std::string templ = (std::filesystem::temp_directory_path() / "kestrivan-test-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        homeSlot() = templ;
        std::atexit(removeHomeAtExit);
    }
    const auto home = homeSlot();
    std::filesystem::create_directories(home / ".config");
    std::filesystem::create_directories(home / ".local/share");
    std::filesystem::create_directories(home / ".cache");
    std::filesystem::create_directories(home / "runtime");
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    setenv("HOME", home.c_str(), 1);
    setenv("KESTRIVAN_TEST_HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
}

std::filesystem::path testHome()
{
    return homeSlot();
}

std::string childRole()
{
    const char* role = std::getenv("KESTRIVAN_TEST_CHILD");
    return role != nullptr ? std::string(role) : std::string();
}

ChildResult runTestInChild(const std::string& gtestFilter, const std::string& role,
                           const std::vector<std::pair<std::string, std::string>>& extraEnv)
{
    const std::string exe = selfExecutable();
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        setenv("KESTRIVAN_TEST_CHILD", role.c_str(), 1);
        for (const auto& [key, value] : extraEnv) {
            setenv(key.c_str(), value.c_str(), 1);
        }
        const std::string filter = "--gtest_filter=" + gtestFilter;
        execl(exe.c_str(), exe.c_str(), filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    ChildResult result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

} // namespace kestrivan::test
