#include "gui/storage_roots.h"

#include <algorithm>

namespace kestrivan::gui {

QString withProjectFileSuffix(const QString& path)
{
    if (path.endsWith(QStringLiteral(".kvx"), Qt::CaseInsensitive)) {
        return path;
    }
    return path + QStringLiteral(".kvx");
}

bool isPathWithinRoot(const std::filesystem::path& path, const std::filesystem::path& root) noexcept
{
    try {
        if (path.empty() || root.empty()) {
            return false;
        }
        const std::filesystem::path a = std::filesystem::absolute(path).lexically_normal();
        std::filesystem::path r = std::filesystem::absolute(root).lexically_normal();
        if (!r.has_filename() && r.has_parent_path() && r != r.root_path()) {
            r = r.parent_path();
        }
        auto ai = a.begin();
        for (auto ri = r.begin(); ri != r.end(); ++ri, ++ai) {
            if (ri->empty()) {
                continue;
            }
            if (ai == a.end() || *ai != *ri) {
                return false;
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace kestrivan::gui
