#pragma once

// The explanation a user reads when processing fails: one summary line made
// from the raw failure text (a failed runtime check and a full disk are
// recognised on sight) and the paragraphs around it.

#include <QString>

namespace kestrivan::gui {

struct ProcessingFailureDescription {
    QString summary;  // one line, no final full stop
    QString userText;
    QString runtimeCheckCode;  // decimal, empty unless a runtime check failed
    bool insufficientDiskSpace = false;
};

ProcessingFailureDescription describeProcessingFailure(const QString& taskTitle,
                                                       const QString& failureMessage,
                                                       const QString& reportPath,
                                                       bool reportSaved);

// Trimmed, with every trailing full stop removed.
QString trimSentence(const QString& text);

} // namespace kestrivan::gui
