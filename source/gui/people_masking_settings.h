#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>

namespace kestrivan::gui {

// How Align Cameras treats people; stored by canonical name under the Align
// Cameras setting "ignorePeople".
enum class PeopleMaskingMode : std::int32_t {
    DontDetect = 0,
    MaskPeople = 1,
    AlignWithPeoplePriority = 2,
    KeypointsOnlyOnPeople = 3,
};

// The four canonical names in mode order.
QStringList peopleMaskingModeNames();

// The canonical name of mode `index`; an index outside 0..3 fails a runtime check.
QString peopleMaskingModeName(int index);

// The mode of the map's "ignorePeople" value; older spellings are accepted
// and anything unknown (a missing key included) is DontDetect.
PeopleMaskingMode peopleMaskingModeFromSettings(const QVariantMap& settings);

}  // namespace kestrivan::gui
