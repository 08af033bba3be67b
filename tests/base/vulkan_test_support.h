#pragma once

// Helpers shared by the Vulkan tests.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace vulkan_test {

// Points a file descriptor (1 or 2) at a temporary file for the object's lifetime.
class OutputCapture {
public:
    explicit OutputCapture(int fd) : fd_(fd) {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_ = ::dup(fd_);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), fd_);
    }
    ~OutputCapture() {
        restore();
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    std::string text() {
        restore();
        std::string result;
        std::rewind(file_);
        char buffer[512];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
            result.append(buffer, got);
        }
        return result;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            std::fflush(stderr);
            ::dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
        }
    }

    int fd_;
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

// Sets (or, with nullopt, unsets) an environment variable and restores the
// previous state when it goes.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = std::string(old);
        }
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

    const char* name_;
    std::optional<std::string> old_;
};

// Folder of the validation layer manifest of the Debian package.
inline constexpr const char* kValidationLayerFolder = "/usr/share/vulkan/explicit_layer.d";

}  // namespace vulkan_test
