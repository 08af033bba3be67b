#pragma once

#include <QString>

class QIcon;
class QPixmap;
class QWidget;

namespace kestrivan::gui {

// Text constants fixed when the program is built.
struct BuildIdentity {
    const char* version;
    const char* buildType;
    const char* buildSuffix;
    const char* commitKind;
    const char* commitHash;     // 40 lower-case hex digits
    const char* sourceIdentity; // "git-tree:" and 40 lower-case hex digits
    const char* sourceDateUtc;  // yyyy-MM-ddTHH:mm:ssZ
};

const BuildIdentity& buildIdentity();

// The application icon in all its sizes; built once, returned as a copy.
QIcon applicationIcon();

// The mark at 160x160 device pixels with device pixel ratio 2.
QPixmap brandMarkPixmap();

// The wordmark and version label of the top bar, owned by `parent`.
QWidget* createToolbarBranding(QWidget* parent);

// "Version: ...\nBuild: ...\nGit commit (...): ...\nSource: ...\nSource date (UTC): ...".
QString buildIdentityText();

// The modal About box.
void showAboutDialog(QWidget* parent);

} // namespace kestrivan::gui
