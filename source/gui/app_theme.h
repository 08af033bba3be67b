#pragma once

// The application's fixed dark theme: a palette of named colours and the
// style-sheet templates written against it. Widgets opt into the styled
// looks through the dynamic properties "role" and "kind" (and a few state
// properties such as "attention" or "hasResult") that the rules select on.

#include <QColor>
#include <QString>

namespace kestrivan::gui {

// Colours of the two custom-painted timeline sliders.
struct TimelineSliderColors {
    QColor track;
    QColor progress;
    QColor handleFill;
    QColor handleOutline;
};

// Replaces every palette placeholder ("@" followed by a colour name) of
// `templateText` with its colour code. Placeholders whose name begins
// another one ("@primary-blue-border" / "@primary-blue") are replaced
// longest first, so no "-border" or "-hover" fragment is left behind.
QString applyThemePalette(const QString& templateText);

// The finished style sheets, built anew on every call.
QString mainWindowStyleSheet();
QString dialogStyleSheet();
QString processingDialogStyleSheet();
QString processingSettingsStyleSheet();

TimelineSliderColors timelineSliderColors();

} // namespace kestrivan::gui
