#include "project/project_fs/project_io_failure.h"

#include <cerrno>

namespace kestrivan::gui {
namespace {

bool keptAsIs(unsigned char byte)
{
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == '_';
}

void appendEncoded(std::string& out, const std::string& bytes)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (keptAsIs(byte)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
}

} // namespace

std::string percentEncodePath(const std::filesystem::path& path)
{
    // Built element by element so that doubled separators collapse and a
    // root given as "//" still reads as "/".
    std::string generic;
    if (path.has_root_name()) {
        generic += path.root_name().string();
    }
    if (path.has_root_directory()) {
        generic += '/';
    }
    bool separate = false;
    for (const auto& element : path.relative_path()) {
        if (separate) {
            generic += '/';
        }
        generic += element.string();
        separate = true;
    }
    std::string out;
    out.reserve(generic.size() + generic.size() / 2);
    appendEncoded(out, generic);
    return out;
}

void throwProjectIoFailure(const std::error_code& error, const std::filesystem::path& workingRoot,
                           const std::filesystem::path& target, const char* operation)
{
    const std::error_code code = error.value() != 0 ? error : std::error_code(EIO, std::generic_category());
    const bool diskFull = code == std::errc::no_space_on_device;
    std::string text = diskFull ? "insufficient_disk_space" : "project_io_failure";
    text += ":operation=";
    text += operation != nullptr ? operation : "";
    text += " working_root_percent_encoded=";
    text += percentEncodePath(workingRoot);
    text += " target_percent_encoded=";
    text += percentEncodePath(target);
    text += " error_category=";
    text += code.category().name();
    text += " error_code=";
    text += std::to_string(code.value());
    text += " system_message=";
    text += code.message();
    throw ProjectIoFailure(code.value(), code.category(), text);
}

} // namespace kestrivan::gui
