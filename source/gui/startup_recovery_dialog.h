#pragma once

#include "project/project_store/working_recovery.h"

#include <QDialog>
#include <QSize>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QVBoxLayout;
class QListWidget;
class QPushButton;

namespace kestrivan::gui {

enum class StartupRecoveryChoice : std::int32_t {
    Recover = 0,
    Discard = 1,
    Continue = 2,
    Cancel = 3,
};

struct StartupRecoveryResult {
    StartupRecoveryChoice choice = StartupRecoveryChoice::Continue;
    std::int32_t offerIndex = -1;
    // A copy of the selected session; present only when the dialog was
    // accepted with a valid selection.
    std::optional<store::WorkingRecoveryOffer> offer;
};

// Finds the unsaved working sessions of earlier runs under the processing
// temp root (may be empty) and the folders `configuredRoots` returns, and when
// there is at least one lets the user choose what to do with one of them.
// Without any session the result is Continue with no offer and nothing is shown.
StartupRecoveryResult runStartupRecoveryChoice(const std::filesystem::path& processingTempRoot,
                                               const std::function<std::vector<std::filesystem::path>()>& configuredRoots,
                                               QWidget* parent);

// The discovery folders kept in the settings ("paths/knownProcessingTempRoots"
// followed by "recovery/discoveryProcessingRoots"), duplicates and empty
// entries removed, in order.
std::vector<std::filesystem::path> readConfiguredRecoveryRoots();

// The folders to search: the processing temp root first (when set), then each
// configured folder that is not empty and not already listed.
std::vector<std::filesystem::path> collectStartupRecoveryRoots(const std::filesystem::path& processingTempRoot,
                                                               const std::vector<std::filesystem::path>& configured);

// Shows the dialog over `offers` and assembles the result; an empty list
// gives Continue without showing anything.
StartupRecoveryResult chooseStartupRecovery(const std::vector<store::WorkingRecoveryOffer>& offers, QWidget* parent);

// Gives a recovery dialog its common frame: name, title, theme, application
// modality, minimum size, margins and the bold headline. Returns the layout the
// dialog's own rows go into, below the headline.
QVBoxLayout* setUpRecoveryDialogFrame(QDialog& dialog,
                                      const QString& objectName,
                                      const QString& title,
                                      QSize minimumSize,
                                      int spacing,
                                      const QString& headline);

// "Missing", "Size Mismatch", "Hash Mismatch", "Unreadable"; "unknown" for
// any other value.
QString assetIntegrityIssueKindLabel(store::AssetIntegrityIssueKind kind);

// Plain-text summary of the completed work a session holds.
QString summarizeRecoverableWork(const store::WorkingRecoveryOffer& offer);

// Rich-text details of the session at zero-based `index` of the list.
QString formatOfferDetails(const store::WorkingRecoveryOffer& offer, int index);

// The modal list of recoverable sessions. `offers` must not be empty and
// must outlive the dialog.
class StartupRecoveryDialog : public QDialog {
public:
    explicit StartupRecoveryDialog(const std::vector<store::WorkingRecoveryOffer>& offers, QWidget* parent = nullptr);

    StartupRecoveryChoice choice() const noexcept { return choice_; }
    int selectedIndex() const noexcept { return selectedIndex_; }

private:
    bool isValidIndex(int index) const noexcept;
    void selectOffer(int row);
    void updateDeletionWarning();
    void updateButtonStates();
    void onRecover();
    void onDelete();

    const std::vector<store::WorkingRecoveryOffer>& offers_;
    QListWidget* offerList_ = nullptr;
    QLabel* detailsLabel_ = nullptr;
    QLabel* warningLabel_ = nullptr;
    QPushButton* recoverButton_ = nullptr;
    QPushButton* deleteButton_ = nullptr;
    QPushButton* continueButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    StartupRecoveryChoice choice_ = StartupRecoveryChoice::Cancel;
    int selectedIndex_ = -1;
    bool deletionArmed_ = false;
};

} // namespace kestrivan::gui
