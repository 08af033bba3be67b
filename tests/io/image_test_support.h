#pragma once

// Helpers shared by the image and EXIF tests: a private temporary folder,
// raw file writing and capture of a failed runtime check.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::io::testing {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrivan_image_io_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void writeRawFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write test file " + path.string());
    }
}

inline std::vector<std::uint8_t> readRawFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The failed check that body raises; a test failure when it raises none.
template <typename Body>
base::rassert::RuntimeAssertError captureCheck(Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return error;
    }
    ADD_FAILURE() << "expected a failed runtime check";
    return base::rassert::RuntimeAssertError("", 0, "", 0, "", "");
}

}  // namespace kestrivan::io::testing
