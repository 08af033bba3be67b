#include "gui/hidden_action_names.h"

#include <QLatin1StringView>

#include <array>

namespace kestrivan::gui {

bool isHiddenActionObjectName(QStringView objectName)
{
    static constexpr std::array<QLatin1StringView, 12> kHidden{
        QLatin1StringView("kestrivan.file.export.agisoft"),
        QLatin1StringView("kestrivan.file.import_bundler_alignment"),
        QLatin1StringView("kestrivan.file.export_bundler_alignment"),
        QLatin1StringView("fileExportCloudAction"),
        QLatin1StringView("kestrivan.file.import.cloudSeries"),
        QLatin1StringView("kestrivan.file.export.cloudSeries"),
        QLatin1StringView("pointCloudExportAction"),
        QLatin1StringView("kestrivan.splat_action.remove_peripheral"),
        QLatin1StringView("kestrivan.splat_action.post_build_d50_long_axis_filter"),
        QLatin1StringView("kestrivan.splat_action.select_large_outliers"),
        QLatin1StringView("kestrivan.splat_action.mark_deleted"),
        QLatin1StringView("kestrivan.splat_action.properties"),
    };
    for (const auto& hidden : kHidden) {
        if (objectName == hidden) {
            return true;
        }
    }
    return false;
}

}  // namespace kestrivan::gui
