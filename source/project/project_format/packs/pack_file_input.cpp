#include "project/project_format/packs/pack_file_input.h"

#include <limits>

namespace kestrivan::format {

bool PackFileInput::open(const std::filesystem::path& path) {
    stream_.open(path, std::ios::binary | std::ios::ate);
    if (!stream_.is_open()) {
        return false;
    }
    const std::streamoff end = stream_.tellg();
    if (!stream_ || end < 0) {
        return false;
    }
    size_ = static_cast<std::uint64_t>(end);
    return true;
}

bool PackFileInput::readAt(std::uint64_t offset, void* out, std::size_t length) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) {
        return false;
    }
    stream_.clear();
    stream_.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    if (!stream_) {
        return false;
    }
    return readNext(out, length);
}

bool PackFileInput::readNext(void* out, std::size_t length) {
    if (length == 0) {
        return static_cast<bool>(stream_);
    }
    if (length > static_cast<std::size_t>(std::numeric_limits<std::streamsize>::max())) {
        return false;
    }
    stream_.read(static_cast<char*>(out), static_cast<std::streamsize>(length));
    return static_cast<bool>(stream_) && static_cast<std::size_t>(stream_.gcount()) == length;
}

}  // namespace kestrivan::format
