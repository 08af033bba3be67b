#include "project/project_format/documents/project_shortcut_xml.h"

#include <cstddef>

#include "project/project_format/xml_text.h"

namespace kestrivan::format {
namespace {

constexpr std::string_view kFileType = "quendril.project.shortcut";
constexpr std::string_view kElementOpen = "<QuendrilProjectShortcut";

// "/"-joined components; "/" alone for a bare root.
std::string genericPathText(const std::filesystem::path& path)
{
    return path.generic_string();
}

// The leading decimal digits of `text` as a 32-bit number; nothing when it
// does not start with a digit or the digits do not fit.
std::optional<std::uint32_t> leadingUnsigned32(std::string_view text)
{
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

} // namespace

bool isSingleRelativeFolderName(const std::filesystem::path& filesDir)
{
    if (filesDir.empty() || filesDir.has_root_path()) {
        return false;
    }
    std::size_t count = 0;
    for (const std::filesystem::path& element : filesDir) {
        ++count;
        if (count > 1 || element.empty() || element == "." || element == "..") {
            return false;
        }
    }
    return count == 1;
}

std::string writeProjectShortcutXml(const ProjectShortcut& shortcut)
{
    std::string out;
    out.reserve(256);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<QuendrilProjectShortcut\n";
    out += "    fileType=\"";
    out += escapeXmlAttribute(shortcut.fileType);
    out += "\"\n";
    out += "    formatVersion=\"";
    out += std::to_string(shortcut.formatVersion);
    out += "\"\n";
    out += "    projectUuid=\"";
    out += domain::formatUuid(shortcut.projectUuid);
    out += '"';
    if (!shortcut.filesDir.empty()) {
        out += "\n    filesDir=\"";
        out += escapeXmlAttribute(genericPathText(shortcut.filesDir));
        out += '"';
    }
    out += " />\n";
    return out;
}

std::optional<ProjectShortcut> readProjectShortcutXml(std::string_view text)
{
    if (!xmlTagsWellFormed(text)) {
        return std::nullopt;
    }
    const std::size_t start = text.find(kElementOpen);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t end = text.find("/>", start);
    std::size_t endLength = 2;
    if (end == std::string_view::npos) {
        end = text.find('>', start);
        endLength = 1;
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
    }
    const std::string_view element = text.substr(start, end + endLength - start);

    const std::optional<std::string> fileType = findXmlAttribute(element, "fileType");
    const std::optional<std::string> formatVersionText = findXmlAttribute(element, "formatVersion");
    const std::optional<std::string> uuidText = findXmlAttribute(element, "projectUuid");
    if (!fileType || !formatVersionText || !uuidText) {
        return std::nullopt;
    }
    const std::optional<std::string> filesDir = findXmlAttribute(element, "filesDir");

    const std::optional<std::uint32_t> formatVersion = leadingUnsigned32(*formatVersionText);
    if (!formatVersion) {
        return std::nullopt;
    }
    const domain::Uuid uuid = domain::parseUuid(*uuidText);
    if (uuid.isNil()) {
        return std::nullopt;
    }
    if (*fileType != kFileType || *formatVersion != 1) {
        return std::nullopt;
    }

    ProjectShortcut shortcut;
    shortcut.fileType = *fileType;
    shortcut.formatVersion = *formatVersion;
    shortcut.projectUuid = uuid;
    if (filesDir) {
        shortcut.filesDir = std::filesystem::path(*filesDir);
        // Present but empty reads like absent; anything else must stay
        // beside the shortcut.
        if (!shortcut.filesDir.empty() && !isSingleRelativeFolderName(shortcut.filesDir)) {
            return std::nullopt;
        }
    }
    return shortcut;
}

} // namespace kestrivan::format
