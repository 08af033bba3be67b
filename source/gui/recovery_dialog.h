#pragma once

// The question asked while a project opens whose last session did not end
// with a save: open the recovered state, open the last saved state (deleting
// the temporary working files after a second, explicit confirmation), or
// cancel. The dialog touches no file; its caller acts on the choice.

#include "project/project_store/working_recovery.h"

#include <QDialog>
#include <QString>

#include <cstdint>
#include <vector>

class QLabel;
class QPushButton;

namespace kestrivan::gui {

enum class RecoveryDialogChoice : std::int32_t {
    OpenRecovered = 0,
    OpenSaved = 1,
    Cancel = 2,
};

class RecoveryDialog : public QDialog {
public:
    // stateText names the last recoverable state; tempSessionPath is empty
    // when the state has no temporary working session. Recovery is offered
    // only when `recoverable` is true and the issue list is empty.
    RecoveryDialog(const QString& stateText,
                   const QString& tempSessionPath,
                   std::vector<store::AssetIntegrityIssue> issues,
                   bool recoverable,
                   QWidget* parent = nullptr);

    RecoveryDialogChoice choice() const noexcept { return choice_; }

private:
    void onOpenSaved(const QString& tempSessionPath);

    RecoveryDialogChoice choice_ = RecoveryDialogChoice::Cancel;
    std::vector<store::AssetIntegrityIssue> issues_;
    bool recoverable_ = false;
    bool deletionArmed_ = false;
    QLabel* warningLabel_ = nullptr;
    QPushButton* openSavedButton_ = nullptr;
    QPushButton* openRecoveredButton_ = nullptr;
};

// The rich text listing integrity issues: a headline with the count, the
// first five issues (details cut to 80 characters) and the number not shown.
QString recoveryIntegrityText(const std::vector<store::AssetIntegrityIssue>& issues, bool recoverable);

}  // namespace kestrivan::gui
