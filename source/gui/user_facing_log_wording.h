#pragma once

#include <QChar>
#include <QString>

namespace kestrivan::gui {

// Replaces the technical vocabulary of log lines (library, method and format
// names) with plain descriptions. Paths, file names, identifiers and lines
// about importing/exporting data are left as they are. Line feeds are kept,
// so the result has as many lines as the input. Pure and thread-safe.
QString userFacingLogWording(const QString& text);

// End of the protected span (path, file name, identifier, key=value with a
// path/id-like key, ...) that begins at `start` of the line `line` of
// `length` characters; `start` itself when the token there is not protected.
qsizetype protectedLogTokenEnd(const QChar* line, qsizetype length, qsizetype start);

} // namespace kestrivan::gui
