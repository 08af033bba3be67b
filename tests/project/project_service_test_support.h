#pragma once

// Shared pieces of the project service tests: a temporary folder, the
// service's three application folders inside it, event-log readers and a
// capture of standard error at the descriptor level (the service and the
// event log write there through different streams).

#include "project/project_service/project_service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace kestrivan::service_test {

namespace sfs = std::filesystem;

inline std::string readText(const sfs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The lines of `logsParent`/logs/project.log whose event is `event`.
inline std::vector<std::string> eventLines(const sfs::path& logsParent, const std::string& event)
{
    std::vector<std::string> found;
    for (auto& line : splitLines(readText(logsParent / "logs" / "project.log"))) {
        if (line.find(" event=\"" + event + "\"") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// The unescaped-enough value of ` key="..."` in an event line.
inline std::optional<std::string> fieldValue(const std::string& line, const std::string& key)
{
    const auto at = line.find(" " + key + "=\"");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const auto begin = at + key.size() + 3;
    std::string value;
    for (auto i = begin; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            value += line[++i];
        } else if (line[i] == '"') {
            return value;
        } else {
            value += line[i];
        }
    }
    return std::nullopt;
}

// The keys of an event line's ` key="value"` fields, in order.
inline std::vector<std::string> fieldKeys(const std::string& line)
{
    std::vector<std::string> keys;
    std::size_t at = 0;
    while (true) {
        const auto equals = line.find("=\"", at);
        if (equals == std::string::npos) {
            return keys;
        }
        const auto begin = line.find_first_not_of(' ', at);
        keys.push_back(line.substr(begin, equals - begin));
        at = equals + 2;
        while (at < line.size() && line[at] != '"') {
            at += line[at] == '\\' ? 2 : 1;
        }
        ++at;
    }
}

// Keys that an event line carries more than once.
inline std::vector<std::string> repeatedFieldKeys(const std::string& line)
{
    const auto keys = fieldKeys(line);
    std::vector<std::string> repeated;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (keys[j] == keys[i]) {
                repeated.push_back(keys[i]);
                break;
            }
        }
    }
    return repeated;
}

class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (sfs::temp_directory_path() / "kestrivan-service-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = pattern;
    }
    ~TempFolder()
    {
        std::error_code ec;
        sfs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const sfs::path& path() const { return path_; }

private:
    sfs::path path_;
};

// Standard error of the whole process, redirected into a file while alive.
class StderrFdCapture {
public:
    StderrFdCapture()
    {
        std::cerr.flush();
        std::fflush(stderr);
        char pattern[] = "/tmp/kestrivan-stderr-XXXXXX";
        fd_ = mkstemp(pattern);
        path_ = pattern;
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~StderrFdCapture()
    {
        restore();
        close(fd_);
        std::error_code ec;
        sfs::remove(path_, ec);
    }
    StderrFdCapture(const StderrFdCapture&) = delete;
    StderrFdCapture& operator=(const StderrFdCapture&) = delete;

    std::vector<std::string> lines()
    {
        std::cerr.flush();
        std::fflush(stderr);
        return splitLines(readText(path_));
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            std::cerr.flush();
            std::fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }

    int fd_ = -1;
    int saved_ = -1;
    sfs::path path_;
};

// A folder for projects and the service's application folders.
class ServiceFixture : public ::testing::Test {
public:
    sfs::path base() const { return temp_.path(); }
    sfs::path tempRoot() const { return temp_.path() / "app" / "temp"; }
    sfs::path kvx(const std::string& name = "site") const { return temp_.path() / "projects" / (name + ".kvx"); }
    sfs::path filesDir(const std::string& name = "site") const
    {
        return temp_.path() / "projects" / (name + ".files");
    }

    ApplicationPaths paths(bool withTempRoot = true) const
    {
        return ApplicationPaths{withTempRoot ? tempRoot() : sfs::path(), temp_.path() / "app" / "recovery",
                                temp_.path() / "app" / "cache"};
    }

    void SetUp() override { sfs::create_directories(temp_.path() / "projects"); }

    // Creates the project and closes it again, so that it exists on disk
    // with one closed session.
    void createClosedProject(const std::string& name = "site")
    {
        service::ProjectService service(paths());
        std::error_code ec;
        ASSERT_TRUE(service.createProject(kvx(name), "Site " + name, ec)) << ec.message();
        service.closeProject(false);
    }

    TempFolder temp_;
};

} // namespace kestrivan::service_test
