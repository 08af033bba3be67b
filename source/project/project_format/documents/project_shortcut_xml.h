#pragma once

// The project shortcut (".kvx"): a one-element document saying that the
// file is a project shortcut, which project it belongs to and where the
// project's files folder is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/object_identifiers.h"

namespace kestrivan::format {

struct ProjectShortcut {
    std::string fileType;            // "quendril.project.shortcut"
    std::uint32_t formatVersion = 1; // 1 is the only version
    domain::Uuid projectUuid;        // never nil in a valid shortcut
    std::filesystem::path filesDir;  // the files folder's own name; may be empty

    bool operator==(const ProjectShortcut&) const = default;
};

// The document text; writes the fields as they are (no checks).
std::string writeProjectShortcutXml(const ProjectShortcut& shortcut);

// The shortcut, or nothing when the text is not a valid shortcut. A
// `filesDir` must be a single relative folder name (the folder beside the
// shortcut): a shortcut naming an absolute path, "." or "..", or a path of
// several components is refused, so that opening a shortcut can never point
// the project at a folder outside the shortcut's own.
std::optional<ProjectShortcut> readProjectShortcutXml(std::string_view text);

// Whether `filesDir` is a single relative component other than "." and "..".
bool isSingleRelativeFolderName(const std::filesystem::path& filesDir);

} // namespace kestrivan::format
