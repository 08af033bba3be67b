#include "gui/startup_recovery_dialog.h"

#include "gui/app_theme.h"

#include <QBrush>
#include <QColor>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>

namespace kestrivan::gui {
namespace {

const QString kDeleteText = QStringLiteral("Delete Recovery Files...");
const QString kConfirmDeleteText = QStringLiteral("Confirm Permanent Deletion");
constexpr int kMaxListedIssues = 8;
constexpr int kMaxDetailLength = 100;

QString fromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The path's components joined by "/"; a lone root stays "/".
QString genericPath(const std::filesystem::path& path)
{
    std::string text;
    for (const auto& element : path) {
        const std::string part = element.generic_string();
        if (part.empty()) {
            continue;
        }
        if (part == "/") {
            text += '/';
            continue;
        }
        if (!text.empty() && text.back() != '/') {
            text += '/';
        }
        text += part;
    }
    return fromUtf8(text);
}

// Paths, session ids and times are read from session files on disk and are
// shown in rich-text labels, so they are always escaped.
QString escapedPath(const std::filesystem::path& path)
{
    return genericPath(path).toHtmlEscaped();
}

QString lastComponent(const std::filesystem::path& path)
{
    std::filesystem::path last;
    for (const auto& element : path) {
        if (!element.empty()) {
            last = element;
        }
    }
    return fromUtf8(last.string());
}

QString offerRowText(const store::WorkingRecoveryOffer& offer)
{
    QString name;
    if (!offer.projectFilePath.empty()) {
        name = lastComponent(offer.projectFilePath);
    } else if (!offer.filesPath.empty()) {
        name = lastComponent(offer.filesPath);
    } else {
        name = QStringLiteral("Unknown Project");
    }
    const QString time = offer.lastUpdatedUtc.empty() ? QStringLiteral("unknown") : fromUtf8(offer.lastUpdatedUtc);
    return QStringLiteral("%1 \u2014 %2").arg(name, time);
}

QString shortenedDetail(const std::string& detail)
{
    QString text = fromUtf8(detail);
    if (text.size() > kMaxDetailLength) {
        text = text.left(kMaxDetailLength) + QStringLiteral("...");
    }
    return text;
}

QString productKindLabel(const std::string& kind)
{
    if (kind == "media-catalog" || kind == "media-catalog-masks") {
        return QStringLiteral("photos/media catalog");
    }
    if (kind == "camera-catalog") {
        return QStringLiteral("calibration groups");
    }
    if (kind == "feature-set") {
        return QStringLiteral("features and descriptors");
    }
    if (kind == "match-bundle") {
        return QStringLiteral("matches");
    }
    if (kind == "alignment") {
        return QStringLiteral("Alignment");
    }
    return fromUtf8(kind);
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

QLabel* makeRichLabel(const char* objectName, const char* styleSheet, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setWordWrap(true);
    label->setTextFormat(Qt::RichText);
    label->setStyleSheet(QString::fromLatin1(styleSheet));
    return label;
}

} // namespace

QVBoxLayout* setUpRecoveryDialogFrame(QDialog& dialog,
                                      const QString& objectName,
                                      const QString& title,
                                      QSize minimumSize,
                                      int spacing,
                                      const QString& headline)
{
    dialog.setObjectName(objectName);
    dialog.setWindowTitle(title);
    dialog.setStyleSheet(dialogStyleSheet());
    dialog.setModal(true);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setMinimumSize(minimumSize);

    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(spacing);

    auto* headlineLabel = new QLabel(headline, &dialog);
    headlineLabel->setWordWrap(true);
    headlineLabel->setStyleSheet(QStringLiteral("QLabel { font-size: 16px; font-weight: 600; color: #F2F4F8; }"));
    layout->addWidget(headlineLabel);
    return layout;
}

QString assetIntegrityIssueKindLabel(store::AssetIntegrityIssueKind kind)
{
    switch (kind) {
    case store::AssetIntegrityIssueKind::Missing: return QStringLiteral("Missing");
    case store::AssetIntegrityIssueKind::SizeMismatch: return QStringLiteral("Size Mismatch");
    case store::AssetIntegrityIssueKind::HashMismatch: return QStringLiteral("Hash Mismatch");
    case store::AssetIntegrityIssueKind::Unreadable: return QStringLiteral("Unreadable");
    }
    return QStringLiteral("unknown");
}

std::vector<std::filesystem::path> readConfiguredRecoveryRoots()
{
    QSettings settings;
    QStringList entries = settings.value(QStringLiteral("paths/knownProcessingTempRoots")).toStringList();
    entries += settings.value(QStringLiteral("recovery/discoveryProcessingRoots")).toStringList();
    entries.removeDuplicates();
    std::vector<std::filesystem::path> roots;
    for (const QString& entry : entries) {
        std::filesystem::path root(entry.toStdString());
        if (!root.empty()) {
            roots.push_back(std::move(root));
        }
    }
    return roots;
}

std::vector<std::filesystem::path> collectStartupRecoveryRoots(const std::filesystem::path& processingTempRoot,
                                                               const std::vector<std::filesystem::path>& configured)
{
    std::vector<std::filesystem::path> roots;
    if (!processingTempRoot.empty()) {
        roots.push_back(processingTempRoot);
    }
    for (const auto& root : configured) {
        if (root.empty() || std::find(roots.begin(), roots.end(), root) != roots.end()) {
            continue;
        }
        roots.push_back(root);
    }
    return roots;
}

QString summarizeRecoverableWork(const store::WorkingRecoveryOffer& offer)
{
    QStringList labels;
    for (const auto& kind : offer.completedProductKinds) {
        if (kind.empty()) {
            continue;
        }
        const QString label = productKindLabel(kind);
        if (!labels.contains(label, Qt::CaseSensitive)) {
            labels.push_back(label);
        }
    }
    if (offer.splatCount > 0) {
        labels.push_back(QStringLiteral("%1 Gaussian Splat object(s)").arg(offer.splatCount));
    }
    return labels.isEmpty() ? QStringLiteral("project metadata only") : labels.join(QStringLiteral(", "));
}

QString formatOfferDetails(const store::WorkingRecoveryOffer& offer, int index)
{
    QString text = QStringLiteral("<b>Session %1</b><br><br>").arg(index + 1);
    if (!offer.projectFilePath.empty()) {
        text += QStringLiteral("<b>Project:</b> %1<br>").arg(escapedPath(offer.projectFilePath));
    }
    if (!offer.filesPath.empty()) {
        text += QStringLiteral("<b>Files:</b> %1<br>").arg(escapedPath(offer.filesPath));
    }
    text += QStringLiteral("<b>Temp session:</b> %1<br>").arg(escapedPath(offer.tempSessionPath));
    text += QStringLiteral("<b>Session ID:</b> %1<br>").arg(fromUtf8(offer.sessionId).toHtmlEscaped());
    if (!offer.lastUpdatedUtc.empty()) {
        text += QStringLiteral("<b>Last processed:</b> %1<br>").arg(fromUtf8(offer.lastUpdatedUtc).toHtmlEscaped());
    }
    text += QStringLiteral("<b>Generation:</b> %1<br>").arg(offer.workingGeneration);
    text += QStringLiteral("<b>Recoverable completed work:</b> %1<br>")
                .arg(summarizeRecoverableWork(offer).toHtmlEscaped());
    if (offer.allAssetsAvailable) {
        text += QStringLiteral("<b>Assets:</b> All available");
    } else {
        const std::uint64_t count =
            offer.missingCount != 0 ? offer.missingCount : static_cast<std::uint64_t>(offer.integrityIssues.size());
        text += QStringLiteral("<b>Assets:</b> <span style='color:#E06C75;'>%1 issue(s)</span>").arg(count);
    }
    if (!offer.integrityIssues.empty()) {
        text += QStringLiteral("<br><br><b>Integrity issues:</b><br>");
        const std::size_t listed = std::min<std::size_t>(offer.integrityIssues.size(), kMaxListedIssues);
        for (std::size_t i = 0; i < listed; ++i) {
            const auto& issue = offer.integrityIssues[i];
            text += QStringLiteral("&nbsp;&nbsp;<span style='color:#E06C75;'>%1</span> \u2014 %2<br>&nbsp;&nbsp;&nbsp;%3")
                        .arg(assetIntegrityIssueKindLabel(issue.kind), fromUtf8(issue.path).toHtmlEscaped(),
                             shortenedDetail(issue.detail).toHtmlEscaped());
            text += QStringLiteral("<br>");
        }
        if (offer.integrityIssues.size() > listed) {
            text += QStringLiteral("<i>... and %1 more issue(s)</i>").arg(offer.integrityIssues.size() - listed);
        }
    }
    return text;
}

StartupRecoveryDialog::StartupRecoveryDialog(const std::vector<store::WorkingRecoveryOffer>& offers, QWidget* parent)
    : QDialog(parent), offers_(offers)
{
    QVBoxLayout* layout =
        setUpRecoveryDialogFrame(*this, QStringLiteral("kestrivan.startup_recovery.dialog"),
                                 QStringLiteral("Recoverable Working Sessions Found"), QSize(680, 500), 12,
                                 QStringLiteral("The application found unsaved processing sessions from a previous run. "
                                                "Select a session to recover or discard."));

    offerList_ = new QListWidget(this);
    offerList_->setObjectName(QStringLiteral("kestrivan.startup_recovery.offer_list"));
    offerList_->setMinimumHeight(120);
    offerList_->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(offerList_);

    detailsLabel_ = makeRichLabel("kestrivan.startup_recovery.details",
                                  "QLabel { background-color: #1E2127; padding: 10px; border-radius: 4px; "
                                  "color: #A7AFBA; font-size: 13px; }",
                                  this);
    detailsLabel_->setMinimumHeight(100);
    layout->addWidget(detailsLabel_);

    warningLabel_ = makeRichLabel("kestrivan.startup_recovery.warning",
                                  "QLabel { background-color: #2D1B1B; padding: 10px; border-radius: 4px; "
                                  "color: #E06C75; font-size: 13px; }",
                                  this);
    layout->addWidget(warningLabel_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    cancelButton_ = makeButton(QStringLiteral("Cancel"), "kestrivan.startup_recovery.cancel", "secondaryButton", 100,
                               this);
    continueButton_ = makeButton(QStringLiteral("Continue Opening Requested Project"),
                                 "kestrivan.startup_recovery.continue", "secondaryButton", 240, this);
    deleteButton_ = makeButton(kDeleteText, "kestrivan.startup_recovery.discard", "secondaryButton", 240, this);
    recoverButton_ = makeButton(QStringLiteral("Recover This Project"), "kestrivan.startup_recovery.recover",
                                "primaryButton", 180, this);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(continueButton_);
    buttons->addStretch();
    buttons->addWidget(deleteButton_);
    buttons->addWidget(recoverButton_);
    layout->addLayout(buttons);

    for (const auto& offer : offers_) {
        auto* item = new QListWidgetItem(offerRowText(offer), offerList_);
        if (!offer.allAssetsAvailable) {
            item->setForeground(QBrush(QColor(QStringLiteral("#E06C75"))));
        }
    }
    if (!offers_.empty()) {
        offerList_->setCurrentRow(0);
        selectedIndex_ = 0;
        detailsLabel_->setText(formatOfferDetails(offers_.front(), 0));
    }
    updateDeletionWarning();
    updateButtonStates();

    connect(offerList_, &QListWidget::currentRowChanged, this, [this](int row) { selectOffer(row); });
    connect(recoverButton_, &QPushButton::clicked, this, [this] { onRecover(); });
    connect(deleteButton_, &QPushButton::clicked, this, [this] { onDelete(); });
    connect(continueButton_, &QPushButton::clicked, this, [this] {
        choice_ = StartupRecoveryChoice::Continue;
        accept();
    });
    connect(cancelButton_, &QPushButton::clicked, this, [this] {
        choice_ = StartupRecoveryChoice::Cancel;
        reject();
    });
}

bool StartupRecoveryDialog::isValidIndex(int index) const noexcept
{
    return index >= 0 && static_cast<std::size_t>(index) < offers_.size();
}

void StartupRecoveryDialog::selectOffer(int row)
{
    if (!isValidIndex(row)) {
        return;
    }
    selectedIndex_ = row;
    deletionArmed_ = false;
    deleteButton_->setText(kDeleteText);
    detailsLabel_->setText(formatOfferDetails(offers_[static_cast<std::size_t>(row)], row));
    updateDeletionWarning();
    updateButtonStates();
}

void StartupRecoveryDialog::updateDeletionWarning()
{
    if (!isValidIndex(selectedIndex_)) {
        warningLabel_->hide();
        return;
    }
    const auto& offer = offers_[static_cast<std::size_t>(selectedIndex_)];
    const QString path = escapedPath(offer.tempSessionPath);
    QString text;
    if (deletionArmed_) {
        text = QStringLiteral("<b>Permanent deletion is armed.</b> The selected recovery contains %1. Clicking "
                              "\"Confirm Permanent Deletion\" will remove its only temporary copies and cannot be "
                              "undone. Choose Recover or Continue instead to preserve them.<br><br>"
                              "<b>Temp session path:</b> %2")
                   .arg(summarizeRecoverableWork(offer).toHtmlEscaped(), path);
    } else if (offer.allAssetsAvailable) {
        text = QStringLiteral("<b>Note:</b> This action will permanently delete recovery files and remove the "
                              "completed work listed above if it has not been saved elsewhere. The first click only "
                              "arms deletion; a second explicit confirmation is required. This action cannot be "
                              "undone.<br><br><b>Temp session path:</b> %1")
                   .arg(path);
    } else {
        text = QStringLiteral("<b>Warning:</b> %1 asset(s) are missing from this session. Automatic recovery is not "
                              "possible, but remaining files may still be useful for diagnosis or manual salvage. "
                              "Permanent deletion requires two clicks.<br><br><b>Temp session path:</b> %2")
                   .arg(QString::number(offer.missingCount), path);
    }
    warningLabel_->setText(text);
    warningLabel_->show();
}

void StartupRecoveryDialog::updateButtonStates()
{
    const bool valid = isValidIndex(selectedIndex_);
    recoverButton_->setEnabled(valid && offers_[static_cast<std::size_t>(selectedIndex_)].allAssetsAvailable);
    deleteButton_->setEnabled(valid);
    continueButton_->setEnabled(true);
    cancelButton_->setEnabled(true);
}

void StartupRecoveryDialog::onRecover()
{
    if (!isValidIndex(selectedIndex_)) {
        return;
    }
    choice_ = StartupRecoveryChoice::Recover;
    accept();
}

void StartupRecoveryDialog::onDelete()
{
    if (!isValidIndex(selectedIndex_)) {
        return;
    }
    if (deletionArmed_) {
        choice_ = StartupRecoveryChoice::Discard;
        accept();
        return;
    }
    // The first click only arms the deletion.
    deletionArmed_ = true;
    deleteButton_->setText(kConfirmDeleteText);
    updateDeletionWarning();
}

StartupRecoveryResult chooseStartupRecovery(const std::vector<store::WorkingRecoveryOffer>& offers, QWidget* parent)
{
    StartupRecoveryResult result;
    if (offers.empty()) {
        return result;
    }
    StartupRecoveryDialog dialog(offers, parent);
    if (dialog.exec() != QDialog::Accepted) {
        result.choice = dialog.choice();
        return result;
    }
    result.choice = dialog.choice();
    result.offerIndex = dialog.selectedIndex();
    if (result.offerIndex >= 0 && static_cast<std::size_t>(result.offerIndex) < offers.size()) {
        result.offer = offers[static_cast<std::size_t>(result.offerIndex)];
    }
    return result;
}

StartupRecoveryResult runStartupRecoveryChoice(const std::filesystem::path& processingTempRoot,
                                               const std::function<std::vector<std::filesystem::path>()>& configuredRoots,
                                               QWidget* parent)
{
    const auto roots = collectStartupRecoveryRoots(processingTempRoot, configuredRoots());
    const auto offers = store::discoverRecoverableWorkingSessions(roots);
    return chooseStartupRecovery(offers, parent);
}

} // namespace kestrivan::gui
