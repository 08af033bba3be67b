#pragma once

// The folder the project open and save-as dialogs start in: the folder of
// the last project opened or saved successfully, remembered across runs.

#include <QString>

namespace kestrivan::gui {

inline constexpr char kLastProjectDialogDirectoryKey[] = "projectDialogs/lastSuccessfulDirectory";

// The remembered folder while it still exists, else Documents, else home.
QString projectDialogStartDirectory();

// Remembers the folder holding `projectFilePath` (relative paths resolve
// against the current folder) when that folder exists; called only after an
// open or save succeeded, so a failure never moves the start folder.
void rememberProjectDialogDirectory(const QString& projectFilePath);

}  // namespace kestrivan::gui
