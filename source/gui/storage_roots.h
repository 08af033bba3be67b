#pragma once

#include <QString>

#include <filesystem>

namespace kestrivan::gui {

// The three folders that configure a project service.
struct StorageRoots {
    std::filesystem::path processingTempRoot;
    std::filesystem::path recoveryRegistryRoot;
    std::filesystem::path cacheRoot;
};

// `path` with ".kvx" appended unless it already ends so in any letter case.
QString withProjectFileSuffix(const QString& path);

// Whether `path` lies inside or equals `root` after both are made absolute
// and lexically normal. Never throws: an empty operand is never within.
bool isPathWithinRoot(const std::filesystem::path& path, const std::filesystem::path& root) noexcept;

} // namespace kestrivan::gui
