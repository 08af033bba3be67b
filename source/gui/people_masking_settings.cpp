#include "gui/people_masking_settings.h"

#include "base/rassert/rassert.h"

namespace kestrivan::gui {

QStringList peopleMaskingModeNames()
{
    return {QStringLiteral("Don't detect"), QStringLiteral("Mask people"), QStringLiteral("Align with people priority"),
            QStringLiteral("Keypoints only on people")};
}

QString peopleMaskingModeName(int index)
{
    const QStringList names = peopleMaskingModeNames();
    RASSERT(index >= 0 && index < names.size(), index);
    return names.at(index);
}

PeopleMaskingMode peopleMaskingModeFromSettings(const QVariantMap& settings)
{
    // Exact comparisons: case and spacing count.
    const QString value = settings.value(QStringLiteral("ignorePeople")).toString();
    const QStringList names = peopleMaskingModeNames();
    for (int mode = 0; mode < names.size(); ++mode) {
        if (value == names.at(mode)) {
            return static_cast<PeopleMaskingMode>(mode);
        }
    }
    if (value == QStringLiteral("true") || value == QStringLiteral("1")) {
        return PeopleMaskingMode::MaskPeople;
    }
    if (value == QStringLiteral("Align with keypoints only on people")) {
        return PeopleMaskingMode::AlignWithPeoplePriority;
    }
    return PeopleMaskingMode::DontDetect;
}

}  // namespace kestrivan::gui
