#pragma once

#include <QStandardPaths>
#include <QString>

class QSettings;

namespace kestrivan::gui {

// Sets the organisation "Kestrivan" and application "Kestrivan3DGS" names and,
// once per user, carries the settings of the former "Quendril" application
// over (missing keys, discovery folders, former default folders). Returns
// false when the current or the former settings cannot be read or written
// safely; the identity is set in every case. Must run before anything else
// reads the settings.
bool migrateLegacyApplicationSettings();

// The writable location `location` would have had under the former
// application name: the last path part equal to the current application name
// becomes "Quendril". Separators are "/".
QString legacyStandardLocation(QStandardPaths::StandardLocation location);

// Stores `newValue` under `key` only when the stored value, read as text,
// equals `formerValue` exactly (case-sensitive).
void replaceSettingIfEqual(QSettings& settings, const QString& key, const QString& formerValue,
                           const QString& newValue);

} // namespace kestrivan::gui
