#include "gui/recovery_dialog.h"

#include "gui/app_theme.h"
#include "gui/startup_recovery_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace kestrivan::gui {
namespace {

constexpr std::size_t kListedIssues = 5;
constexpr qsizetype kMaximumDetailLength = 80;
constexpr const char* kIssueLabelStyle =
    "QLabel { background-color: #2D1B1B; padding: 10px; border-radius: 4px; color: #E06C75; font-size: 13px; }";

QString fromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString warningText(const QString& tempSessionPath)
{
    return QStringLiteral("<b>Note:</b> Choosing \"Open Last Saved State\" will permanently delete the temporary working "
                          "files at the path below. The first click only arms deletion; a second explicit confirmation "
                          "is required. This action cannot be undone.<br><br><b>Temp session path:</b> %1")
        .arg(tempSessionPath.toHtmlEscaped());
}

QString armedWarningText(const QString& tempSessionPath)
{
    return QStringLiteral("<b>Permanent deletion is armed.</b> Clicking \"Confirm Permanent Deletion\" will remove the "
                          "temporary recovery files and cannot be undone. Choose Open Recovered State or Cancel instead "
                          "to preserve them.<br><br><b>Temp session path:</b> %1")
        .arg(tempSessionPath.toHtmlEscaped());
}

QLabel* makeRichLabel(const QString& text, const char* styleSheet, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::RichText);
    label->setStyleSheet(QString::fromLatin1(styleSheet));
    return label;
}

QPushButton* makeButton(const QString& text, const char* objectName, const char* kind, int minimumWidth,
                        QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setProperty("kind", QString::fromLatin1(kind));
    button->setMinimumSize(minimumWidth, 36);
    return button;
}

}  // namespace

QString recoveryIntegrityText(const std::vector<store::AssetIntegrityIssue>& issues, bool recoverable)
{
    const auto count = static_cast<qulonglong>(issues.size());
    QString text = recoverable
                       ? QStringLiteral("<b>Note:</b> Integrity check found %1 issue(s):").arg(count)
                       : QStringLiteral("<b>Recovery not possible.</b> Strict validation found %1 issue(s) in session "
                                        "assets:")
                             .arg(count);
    text += QStringLiteral("<br>");
    const std::size_t listed = std::min(issues.size(), kListedIssues);
    for (std::size_t index = 0; index < listed; ++index) {
        const store::AssetIntegrityIssue& issue = issues[index];
        QString detail = fromUtf8(issue.detail);
        if (detail.size() > kMaximumDetailLength) {
            detail = detail.left(kMaximumDetailLength) + QStringLiteral("...");
        }
        text += QStringLiteral("<b>%1:</b> %2<br>&nbsp;&nbsp;&nbsp;%3")
                    .arg(assetIntegrityIssueKindLabel(issue.kind), fromUtf8(issue.path).toHtmlEscaped(),
                         detail.toHtmlEscaped());
        text += QStringLiteral("<br>");
    }
    if (issues.size() > kListedIssues) {
        text += QStringLiteral("<i>... and %1 more issue(s)</i>").arg(static_cast<qulonglong>(issues.size() - kListedIssues));
    }
    return text;
}

RecoveryDialog::RecoveryDialog(const QString& stateText,
                               const QString& tempSessionPath,
                               std::vector<store::AssetIntegrityIssue> issues,
                               bool recoverable,
                               QWidget* parent)
    : QDialog(parent), issues_(std::move(issues)), recoverable_(recoverable)
{
    QVBoxLayout* layout = setUpRecoveryDialogFrame(
        *this, QStringLiteral("kestrivan.recovery_dialog"), QStringLiteral("Crash Recovery Detected"), QSize(560, 320),
        14, QStringLiteral("The project was not saved because the application closed unexpectedly."));

    // The state text may come from files on disk, so it is escaped like
    // every other value shown in rich text.
    auto* stateLabel =
        makeRichLabel(QStringLiteral("<p style='color:#A7AFBA; font-size:14px;'>Last recoverable state:<br>"
                                     "<b style='color:#F2F4F8;'>%1</b></p>")
                          .arg(stateText.toHtmlEscaped()),
                      "QLabel { padding: 6px 0; }", this);
    layout->addWidget(stateLabel);

    if (!issues_.empty()) {
        auto* integrityLabel = makeRichLabel(recoveryIntegrityText(issues_, recoverable_), kIssueLabelStyle, this);
        integrityLabel->setObjectName(QStringLiteral("kestrivan.recovery.integrity_issues"));
        layout->addWidget(integrityLabel);
    }
    if (!tempSessionPath.isEmpty()) {
        warningLabel_ = makeRichLabel(warningText(tempSessionPath), kIssueLabelStyle, this);
        warningLabel_->setObjectName(QStringLiteral("kestrivan.recovery.warning"));
        layout->addWidget(warningLabel_);
    }
    layout->addStretch();

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    auto* cancelButton = makeButton(QStringLiteral("Cancel"), "kestrivan.recovery.cancel", "secondaryButton", 120, this);
    openSavedButton_ = makeButton(tempSessionPath.isEmpty() ? QStringLiteral("Open Last Saved State")
                                                            : QStringLiteral("Delete Temporary Files / Open Last Saved..."),
                                  "kestrivan.recovery.open_saved", "secondaryButton", 180, this);
    openRecoveredButton_ = makeButton(QStringLiteral("Open Recovered State"), "kestrivan.recovery.open_recovered",
                                      "primaryButton", 180, this);
    openRecoveredButton_->setEnabled(recoverable_ && issues_.empty());
    buttons->addWidget(cancelButton);
    buttons->addStretch();
    buttons->addWidget(openSavedButton_);
    buttons->addWidget(openRecoveredButton_);
    layout->addLayout(buttons);

    connect(openRecoveredButton_, &QPushButton::clicked, this, [this] {
        choice_ = RecoveryDialogChoice::OpenRecovered;
        accept();
    });
    connect(openSavedButton_, &QPushButton::clicked, this, [this, tempSessionPath] { onOpenSaved(tempSessionPath); });
    connect(cancelButton, &QPushButton::clicked, this, [this] {
        choice_ = RecoveryDialogChoice::Cancel;
        reject();
    });
}

void RecoveryDialog::onOpenSaved(const QString& tempSessionPath)
{
    if (tempSessionPath.isEmpty() || deletionArmed_) {
        choice_ = RecoveryDialogChoice::OpenSaved;
        accept();
        return;
    }
    // Deleting the temporary files cannot be undone: the first click only arms it.
    deletionArmed_ = true;
    openSavedButton_->setText(QStringLiteral("Confirm Permanent Deletion"));
    if (warningLabel_ != nullptr) {
        warningLabel_->setText(armedWarningText(tempSessionPath));
    }
}

}  // namespace kestrivan::gui
