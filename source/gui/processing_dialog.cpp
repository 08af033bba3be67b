#include "gui/processing_dialog.h"

#include "base/rassert/rassert.h"
#include "gui/app_theme.h"
#include "gui/automatic_error_report.h"
#include "gui/log_panel.h"
#include "gui/log_view_append_scope.h"
#include "gui/processing_failure.h"
#include "gui/tooltip_help_button.h"
#include "gui/user_facing_log_wording.h"
#include "gui/viewer_task_gate.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

#include <unistd.h>

namespace kestrivan::gui {

namespace {

constexpr int kTaskLogMaximumBlocks = 10000;
constexpr int kRowScale = 10000;

bool mentionsCeres(const QString& line) { return line.contains(QLatin1String("ceres"), Qt::CaseInsensitive); }

// Sizes itself to its content up to its maximum height, so a short plan
// gives a short dialog.
class ProcessingBodyScroll : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

    QSize sizeHint() const override
    {
        const QWidget* content = widget();
        if (content == nullptr) {
            return {480, 24};
        }
        int height = 0;
        if (content->layout() != nullptr && content->layout()->hasHeightForWidth()) {
            height = content->layout()->heightForWidth(std::max(240, viewport()->width()));
        } else {
            height = content->sizeHint().height();
        }
        height += 4;
        height = height <= 23 ? 24 : std::min(height, maximumHeight());
        return {560, height};
    }

    QSize minimumSizeHint() const override { return {0, 24}; }
};

void setStateIndicator(QLabel* label, const QString& glyph, const char* state)
{
    if (label->property("processingState").toString() == QLatin1String(state) && label->text() == glyph
        && label->pixmap().isNull()) {
        return;
    }
    label->setPixmap(QPixmap());
    label->setText(glyph);
    label->setAlignment(Qt::AlignCenter);
    label->setProperty("processingState", QLatin1String(state));
    label->style()->unpolish(label);
    label->style()->polish(label);
}

void setFailedIndicator(QLabel* label)
{
    label->setText(QString());
    label->setPixmap(label->style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(16, 16));
}

QString remainingText(qint64 elapsedMs, int updates, double done, double whole)
{
    if (elapsedMs < 5000 || updates < 3 || done <= 0.0) {
        return QStringLiteral("Estimating\u2026");
    }
    const auto remaining = static_cast<qint64>(static_cast<double>(elapsedMs) * (whole - done) / done);
    return remaining > 0 ? QStringLiteral("%1 remaining").arg(formatDuration(remaining)) : QString();
}

qint64 elapsedOf(const QElapsedTimer& clock) { return clock.isValid() ? clock.elapsed() : 0; }

// Resident memory of this process, from /proc/self/statm; 0 when unknown.
std::uint64_t residentMemoryBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() < 2) {
        return 0;
    }
    const long page = sysconf(_SC_PAGESIZE);
    return fields[1].toULongLong() * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

QString formatResourceUsage(const ProcessingResourceStatistics& resources)
{
    QStringList lines;
    if (resources.peakRamBytes > 0) {
        lines.append(QStringLiteral("Peak RAM: %1").arg(formatBytes(resources.peakRamBytes)));
    }
    for (const GpuMemoryUsage& gpu : resources.gpus) {
        lines.append(QStringLiteral("%1: %2 peak").arg(gpu.gpuName, formatBytes(gpu.peakUsageBytes)));
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// ---- Records and formats ----

void ProcessingResourceStatistics::merge(const ProcessingResourceStatistics& other)
{
    peakRamBytes = std::max(peakRamBytes, other.peakRamBytes);
    for (const GpuMemoryUsage& entry : other.gpus) {
        auto mine = std::find_if(gpus.begin(), gpus.end(),
                                 [&](const GpuMemoryUsage& gpu) { return gpu.gpuName == entry.gpuName; });
        if (mine == gpus.end()) {
            gpus.append(entry);
            continue;
        }
        mine->peakUsageBytes = std::max(mine->peakUsageBytes, entry.peakUsageBytes);
        mine->totalBytes = std::max(mine->totalBytes, entry.totalBytes);
        if (entry.hasLowestFreeBytes) {
            mine->lowestFreeBytes =
                mine->hasLowestFreeBytes ? std::min(mine->lowestFreeBytes, entry.lowestFreeBytes) : entry.lowestFreeBytes;
            mine->hasLowestFreeBytes = true;
        }
    }
}

QString formatDuration(qint64 ms)
{
    if (ms <= 999) {
        return QStringLiteral("0s");
    }
    const qint64 t = ms / 1000;
    const qint64 h = t / 3600;
    const qint64 m = (t % 3600) / 60;
    const qint64 s = t % 60;
    if (ms >= 3600000) {
        return QStringLiteral("%1h %2m %3s").arg(h).arg(m).arg(s);
    }
    if (t % 3600 >= 60) {
        return QStringLiteral("%1m %2s").arg(m).arg(s);
    }
    return QStringLiteral("%1s").arg(s);
}

QString formatBytes(std::uint64_t bytes)
{
    constexpr std::uint64_t kGiB = 1073741824;
    if (bytes < kGiB) {
        return QStringLiteral("%1 MB").arg(static_cast<double>(bytes) / 1048576.0, 0, 'f', 0);
    }
    return QStringLiteral("%1 GB").arg(static_cast<double>(bytes) / static_cast<double>(kGiB), 0, 'f', 1);
}

// ---- Construction and layout ----

ProcessingDialog::ProcessingDialog(const QString& initialLog, QWidget* parent) : QDialog(parent)
{
    buildBody(initialLog);
    progressBar_->setValue(35);
    currentStageLabel_->setText(QStringLiteral("Processing task"));
}

ProcessingDialog::ProcessingDialog(const QList<ProcessingStep>& plan,
                                   const QString& initialLog,
                                   QWidget* parent,
                                   ProcessingPlanOptions options)
    : QDialog(parent), plan_(plan), planOptions_(options)
{
    buildBody(initialLog);
    progressBar_->hide();
    QTimer::singleShot(0, this, [this] { beginPlan(); });
}

ProcessingDialog::~ProcessingDialog()
{
    if (viewerGate_) {
        viewerGate_->release();
    }
    for (Stage* stage : std::as_const(stages_)) {
        qDeleteAll(stage->substeps);
        delete stage;
    }
}

void ProcessingDialog::buildBody(const QString& initialLog)
{
    setObjectName(QStringLiteral("kestrivan.processing_dialog"));
    setProperty("role", QStringLiteral("processingDialog"));
    setStyleSheet(processingDialogStyleSheet());
    setWindowTitle(QStringLiteral("Processing"));
    setModal(true);
    setWindowModality(Qt::ApplicationModal);

    titleLabel_ = new QLabel(QStringLiteral("Processing pipeline"), this);
    titleLabel_->setProperty("role", QStringLiteral("processingDialogTitle"));
    titleLabel_->setWordWrap(true);
    currentStageLabel_ = new QLabel(this);
    currentStageLabel_->setObjectName(QStringLiteral("kestrivan.processing.current_stage"));
    currentStageLabel_->setProperty("role", QStringLiteral("processingStageCurrent"));
    currentStageLabel_->setWordWrap(true);
    currentStageLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    currentStageLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

    stageList_ = new QWidget(this);
    stageList_->setObjectName(QStringLiteral("kestrivan.processing.stage_list"));
    stageListLayout_ = new QVBoxLayout(stageList_);
    stageListLayout_->setContentsMargins(0, 0, 0, 0);
    stageListLayout_->setSpacing(6);
    buildStageCards();

    progressBar_ = new QProgressBar(this);
    progressBar_->setObjectName(QStringLiteral("kestrivan.processing_progress_bar"));
    progressBar_->setRange(0, 100);

    const auto button = [this](const QString& text, const char* name) {
        auto* made = new QPushButton(text, this);
        made->setObjectName(QString::fromUtf8(name));
        made->hide();
        return made;
    };
    pauseButton_ = button(QStringLiteral("Pause"), "kestrivan.processing.pause");
    cancelButton_ = button(QStringLiteral("Cancel"), "kestrivan.processing.cancel");
    closeButton_ = button(QStringLiteral("Close"), "kestrivan.processing.terminal");
    openErrorReportFolderButton_ =
        button(QStringLiteral("Open Log Folder"), "kestrivan.processing.open_error_report_folder");
    connect(pauseButton_, &QPushButton::clicked, this, &ProcessingDialog::togglePaused);
    connect(cancelButton_, &QPushButton::clicked, this, &ProcessingDialog::cancelProcessing);
    connect(closeButton_, &QPushButton::clicked, this, &ProcessingDialog::reject);
    connect(openErrorReportFolderButton_, &QPushButton::clicked, this, [this] {
        if (!errorReportPath_.isEmpty()) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(errorReportPath_).absolutePath()));
        }
    });
    auto* buttonRow = new QWidget(this);
    auto* buttons = new QHBoxLayout(buttonRow);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch(1);
    buttons->addWidget(pauseButton_);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(openErrorReportFolderButton_);
    buttons->addWidget(closeButton_);

    logToggle_ = new QToolButton(this);
    logToggle_->setObjectName(QStringLiteral("kestrivan.processing.log_toggle"));
    logToggle_->setText(QStringLiteral("Log"));
    logToggle_->setCheckable(true);
    logToggle_->setChecked(false);
    logToggle_->setArrowType(Qt::RightArrow);
    logToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(logToggle_, &QToolButton::toggled, this, [this](bool checked) { setLogCollapsed(!checked); });

    logText_ = new QPlainTextEdit(this);
    logText_->setObjectName(QStringLiteral("kestrivan.processing_log_text"));
    logText_->setReadOnly(true);
    logText_->setMaximumBlockCount(kTaskLogMaximumBlocks);
    logText_->setMinimumHeight(80);
    logText_->setMaximumHeight(180);
    logText_->setWordWrapMode(QTextOption::WrapAnywhere);
    logText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    logText_->setPlainText(initialLog.isEmpty() ? QStringLiteral("Processing task started.") : initialLog);
    logText_->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);
    auto* body = new QWidget;
    body->setProperty("role", QStringLiteral("processingBody"));
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(8);
    bodyLayout->setSizeConstraint(QLayout::SetMinimumSize);
    bodyLayout->addWidget(currentStageLabel_);
    bodyLayout->addWidget(stageList_);
    auto* scroll = new ProcessingBodyScroll(this);
    scroll->setObjectName(QStringLiteral("kestrivan.processing.body_scroll"));
    scroll->setProperty("role", QStringLiteral("processingBodyScroll"));
    scroll->viewport()->setProperty("role", QStringLiteral("processingBody"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMaximumHeight(360);
    scroll->setWidget(body);
    layout->addWidget(titleLabel_);
    layout->addWidget(scroll);
    layout->addWidget(progressBar_);
    layout->addWidget(logToggle_);
    layout->addWidget(logText_);
    layout->addWidget(buttonRow);

    presentationTimer_ = new QTimer(this);
    presentationTimer_->setSingleShot(true);
    presentationTimer_->setInterval(100);
    connect(presentationTimer_, &QTimer::timeout, this, [this] { refreshPresentation(false); });
    elapsedTicker_ = new QTimer(this);
    elapsedTicker_->setInterval(500);
    connect(elapsedTicker_, &QTimer::timeout, this, &ProcessingDialog::updateElapsedPresentation);
}

namespace {

struct ProgressWidgets {
    QWidget* timingRow;
    QWidget* progressRow;
    QLabel* elapsed;
    QLabel* percentage;
    QLabel* remaining;
    QProgressBar* bar;
};

ProgressWidgets addProgressRows(QWidget* container, QVBoxLayout* layout, int leftMargin, const QString& prefix)
{
    ProgressWidgets widgets{};
    widgets.timingRow = new QWidget(container);
    widgets.timingRow->setProperty("role", QStringLiteral("processingTimingRow"));
    auto* timing = new QHBoxLayout(widgets.timingRow);
    timing->setContentsMargins(leftMargin, 0, 24, 0);
    timing->setSpacing(8);
    widgets.elapsed = new QLabel(widgets.timingRow);
    widgets.elapsed->setObjectName(prefix + QStringLiteral(".elapsed"));
    widgets.elapsed->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    widgets.percentage = new QLabel(widgets.timingRow);
    widgets.percentage->setObjectName(prefix + QStringLiteral(".percentage"));
    widgets.percentage->setAlignment(Qt::AlignCenter);
    widgets.percentage->setFixedWidth(48);
    widgets.remaining = new QLabel(widgets.timingRow);
    widgets.remaining->setObjectName(prefix + QStringLiteral(".remaining"));
    widgets.remaining->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    widgets.remaining->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    timing->addWidget(widgets.elapsed, 1);
    timing->addWidget(widgets.percentage, 0);
    timing->addWidget(widgets.remaining, 1);

    widgets.progressRow = new QWidget(container);
    widgets.progressRow->setProperty("role", QStringLiteral("processingProgressRow"));
    auto* progress = new QHBoxLayout(widgets.progressRow);
    progress->setContentsMargins(leftMargin, 0, 24, 0);
    widgets.bar = new QProgressBar(widgets.progressRow);
    widgets.bar->setObjectName(prefix + QStringLiteral(".progress"));
    widgets.bar->setRange(0, kRowScale);
    widgets.bar->setTextVisible(false);
    widgets.bar->setFixedHeight(5);
    widgets.bar->setProperty("role", QStringLiteral("processingThinProgress"));
    progress->addWidget(widgets.bar);

    layout->addWidget(widgets.timingRow);
    layout->addWidget(widgets.progressRow);
    widgets.timingRow->hide();
    widgets.progressRow->hide();
    return widgets;
}

QLabel* makeStateLabel(QWidget* parent, const QString& prefix)
{
    auto* label = new QLabel(parent);
    label->setObjectName(prefix + QStringLiteral(".state"));
    label->setFixedSize(18, 18);
    return label;
}

} // namespace

void ProcessingDialog::buildStageCards()
{
    for (const ProcessingStep step : std::as_const(plan_)) {
        auto* stage = new Stage;
        stage->step = step;
        const QString prefix = QStringLiteral("kestrivan.processing.stage.%1").arg(static_cast<int>(step));
        const QString label = processingStepLabel(step);
        stage->card = new QFrame(stageList_);
        stage->card->setObjectName(prefix);
        stage->card->setProperty("role", QStringLiteral("processingStageCard"));
        auto* cardLayout = new QVBoxLayout(stage->card);
        cardLayout->setContentsMargins(6, 5, 6, 5);
        cardLayout->setSpacing(3);
        cardLayout->setSizeConstraint(QLayout::SetMinimumSize);

        stage->header = new QWidget(stage->card);
        auto* headerLayout = new QVBoxLayout(stage->header);
        headerLayout->setContentsMargins(0, 0, 0, 0);
        headerLayout->setSpacing(2);
        auto* titleRow = new QWidget(stage->header);
        auto* titleLayout = new QHBoxLayout(titleRow);
        titleLayout->setContentsMargins(0, 0, 4, 0);
        titleLayout->setSpacing(7);
        stage->toggle = new QToolButton(titleRow);
        stage->toggle->setObjectName(prefix + QStringLiteral(".toggle"));
        stage->toggle->setCheckable(true);
        stage->toggle->setChecked(false);
        stage->toggle->setArrowType(Qt::RightArrow);
        stage->stateLabel = makeStateLabel(titleRow, prefix);
        stage->titleLabel = new QLabel(label, titleRow);
        stage->titleLabel->setObjectName(prefix + QStringLiteral(".title"));
        stage->infoButton = new TooltipHelpButton(label + QStringLiteral(" resource usage"), titleRow);
        stage->infoButton->setObjectName(prefix + QStringLiteral(".info"));
        stage->infoButton->hide();
        titleLayout->addWidget(stage->toggle, 0);
        titleLayout->addWidget(stage->stateLabel, 0);
        titleLayout->addWidget(stage->titleLabel, 1);
        titleLayout->addWidget(stage->infoButton, 0);
        headerLayout->addWidget(titleRow);
        const ProgressWidgets progress = addProgressRows(stage->header, headerLayout, 46, prefix);
        stage->timingRow = progress.timingRow;
        stage->progressRow = progress.progressRow;
        stage->elapsedLabel = progress.elapsed;
        stage->percentageLabel = progress.percentage;
        stage->remainingLabel = progress.remaining;
        stage->progressBar = progress.bar;
        cardLayout->addWidget(stage->header);

        stage->body = new QWidget(stage->card);
        stage->bodyLayout = new QVBoxLayout(stage->body);
        stage->bodyLayout->setContentsMargins(0, 0, 0, 0);
        stage->bodyLayout->setSpacing(1);
        cardLayout->addWidget(stage->body);
        stage->body->hide();
        connect(stage->toggle, &QToolButton::toggled, stage->card, [stage](bool checked) {
            stage->body->setVisible(checked);
            stage->toggle->setArrowType(checked ? Qt::DownArrow : Qt::RightArrow);
        });

        switch (step) {
        case ProcessingStep::AlignCameras: {
            const int a = (planOptions_.videoFrameExtraction ? 10 : 0) + (planOptions_.peopleMasking ? 10 : 0);
            int b = 100 - a;
            if (planOptions_.peopleModelDownload) {
                addSubstepRow(stage, ProcessingSubstep::PeopleModelDownload, 10);
                stage->substeps.back()->indeterminate = true;
                stage->substeps.back()->row->hide();
                b = 90 - a;
            }
            if (planOptions_.videoFrameExtraction) {
                addSubstepRow(stage, ProcessingSubstep::VideoFrameExtraction, 10);
            }
            addSubstepRow(stage, ProcessingSubstep::TagDetection, b / 5);
            if (planOptions_.peopleMasking) {
                addSubstepRow(stage, ProcessingSubstep::PeopleMasking, 10);
            }
            addSubstepRow(stage, ProcessingSubstep::KeypointDetection, b / 5);
            addSubstepRow(stage, ProcessingSubstep::BasicMatching, b / 20);
            addSubstepRow(stage, ProcessingSubstep::CoarseMatching, b / 20);
            addSubstepRow(stage, ProcessingSubstep::FineMatching, b * 15 / 100);
            addSubstepRow(stage, ProcessingSubstep::CameraAlignment, b - 2 * (b / 5) - 2 * (b / 20) - b * 15 / 100);
            break;
        }
        case ProcessingStep::BuildPointCloud:
            addSubstepRow(stage, ProcessingSubstep::DepthMapConstruction, 50);
            addSubstepRow(stage, ProcessingSubstep::DepthMapFiltering, 25);
            addSubstepRow(stage, ProcessingSubstep::PointCloudConstruction, 25);
            break;
        case ProcessingStep::TrainSplats:
            addSubstepRow(stage, ProcessingSubstep::GaussianSplatTraining, 100);
            break;
        case ProcessingStep::ImportMedia:
            addSubstepRow(stage, ProcessingSubstep::FileDiscovery, 34);
            addSubstepRow(stage, ProcessingSubstep::CameraGroupConstruction, 33);
            addSubstepRow(stage, ProcessingSubstep::FisheyeDetection, 33);
            break;
        }
        stageListLayout_->addWidget(stage->card);
        stages_.append(stage);
        presentStage(*stage);
    }
}

void ProcessingDialog::addSubstepRow(Stage* stage, ProcessingSubstep substep, int weight)
{
    auto* row = new SubstepRow;
    row->substep = substep;
    row->weight = weight;
    const QString prefix = QStringLiteral("kestrivan.processing.substep.%1").arg(static_cast<int>(substep));
    const QString caption = processingSubstepCaption(substep);
    row->row = new QWidget(stage->body);
    row->row->setObjectName(prefix);
    auto* layout = new QVBoxLayout(row->row);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(2);
    layout->setSizeConstraint(QLayout::SetMinimumSize);
    auto* titleRow = new QWidget(row->row);
    auto* titleLayout = new QHBoxLayout(titleRow);
    titleLayout->setContentsMargins(55, 0, 4, 0);
    titleLayout->setSpacing(7);
    row->stateLabel = makeStateLabel(titleRow, prefix);
    row->titleLabel = new QLabel(caption, titleRow);
    row->titleLabel->setObjectName(prefix + QStringLiteral(".title"));
    row->infoButton = new TooltipHelpButton(caption + QStringLiteral(" resource usage"), titleRow);
    row->infoButton->setObjectName(prefix + QStringLiteral(".info"));
    row->infoButton->hide();
    titleLayout->addWidget(row->stateLabel, 0);
    titleLayout->addWidget(row->titleLabel, 1);
    titleLayout->addWidget(row->infoButton, 0);
    layout->addWidget(titleRow);
    const ProgressWidgets progress = addProgressRows(row->row, layout, 76, prefix);
    row->timingRow = progress.timingRow;
    row->progressRow = progress.progressRow;
    row->elapsedLabel = progress.elapsed;
    row->percentageLabel = progress.percentage;
    row->remainingLabel = progress.remaining;
    row->progressBar = progress.bar;
    stage->bodyLayout->addWidget(row->row);
    stage->substeps.append(row);
    presentSubstepRow(*row);
}

void ProcessingDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (shownOnce_) {
        return;
    }
    shownOnce_ = true;
    QTimer::singleShot(0, this, [this] {
        if (isVisible()) {
            fitToScreen(false);
        }
    });
}

void ProcessingDialog::fitToScreen(bool keepWidth)
{
    const QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    const QRect area = screen->availableGeometry().adjusted(20, 20, -20, -20);
    auto* scroll = findChild<QScrollArea*>(QStringLiteral("kestrivan.processing.body_scroll"));
    if (scroll != nullptr) {
        const int reserve = logText_->isHidden() ? 150 : 330;
        scroll->setMaximumHeight(std::clamp(area.height() - reserve, 60, 360));
    }
    const int width = std::min(keepWidth ? this->width() : (plan_.isEmpty() ? 560 : 640), area.width());
    resize(width, height());
    if (scroll != nullptr && scroll->widget() != nullptr && scroll->widget()->layout() != nullptr) {
        scroll->widget()->layout()->invalidate();
        scroll->widget()->layout()->activate();
        scroll->updateGeometry();
    }
    layout()->invalidate();
    layout()->activate();
    int height = layout()->totalHeightForWidth(width);
    if (height < 1) {
        height = layout()->totalSizeHint().height();
    }
    resize(width, std::min(height, area.height()));
    QRect frame = frameGeometry();
    if (frame.top() < area.top()) {
        frame.moveTop(area.top());
    } else if (frame.bottom() > area.bottom()) {
        frame.moveBottom(std::max(area.bottom(), area.top() + frame.height() - 1));
        frame.moveTop(std::max(frame.top(), area.top()));
    }
    if (frame.left() < area.left()) {
        frame.moveLeft(area.left());
    } else if (frame.right() > area.right()) {
        frame.moveRight(area.right());
        frame.moveLeft(std::max(frame.left(), area.left()));
    }
    move(frame.topLeft());
}

void ProcessingDialog::setLogCollapsed(bool collapsed)
{
    const bool wasHidden = logText_->isHidden();
    logText_->setVisible(!collapsed);
    {
        const QSignalBlocker block(logToggle_);
        logToggle_->setChecked(!collapsed);
    }
    logToggle_->setArrowType(collapsed ? Qt::RightArrow : Qt::DownArrow);
    if (collapsed == wasHidden) {
        return;
    }
    if (isVisible()) {
        fitToScreen(true);
    }
    if (!collapsed && !logScrolledOnce_) {
        logScrolledOnce_ = true;
        QTimer::singleShot(0, this, [this] {
            if (logText_->isVisible()) {
                logText_->verticalScrollBar()->setValue(logText_->verticalScrollBar()->maximum());
            }
        });
    }
}

bool ProcessingDialog::isLogCollapsed() const { return logText_ == nullptr || logText_->isHidden(); }

QString ProcessingDialog::logText() const { return logText_->toPlainText(); }

// ---- Model lookups ----

QString ProcessingDialog::currentTitle() const
{
    if (hasActiveSubstep_) {
        const QString title = processingSubstepTitle(activeSubstep_);
        if (!title.isEmpty()) {
            return title;
        }
    }
    if (!plan_.isEmpty() && currentStepIndex_ >= 0 && currentStepIndex_ < stages_.size()) {
        return processingStepLabel(stages_[currentStepIndex_]->step);
    }
    const QString name = taskName_.trimmed();
    return name.isEmpty() ? QStringLiteral("Processing") : name;
}

ProcessingDialog::Stage* ProcessingDialog::findStage(ProcessingStep step) const
{
    for (Stage* stage : stages_) {
        if (stage->step == step) {
            return stage;
        }
    }
    return nullptr;
}

ProcessingDialog::Stage* ProcessingDialog::findStageOfSubstep(ProcessingSubstep substep) const
{
    for (Stage* stage : stages_) {
        for (const SubstepRow* row : stage->substeps) {
            if (row->substep == substep) {
                return stage;
            }
        }
    }
    return nullptr;
}

ProcessingDialog::SubstepRow* ProcessingDialog::findSubstepRow(ProcessingSubstep substep) const
{
    for (Stage* stage : stages_) {
        for (SubstepRow* row : stage->substeps) {
            if (row->substep == substep) {
                return row;
            }
        }
    }
    return nullptr;
}

std::optional<int> ProcessingDialog::planOrdinal(ProcessingSubstep substep) const
{
    int ordinal = 0;
    for (const Stage* stage : stages_) {
        for (const SubstepRow* row : stage->substeps) {
            if (row->substep == substep) {
                return ordinal;
            }
            ++ordinal;
        }
    }
    return std::nullopt;
}

int ProcessingDialog::substepPlanOrdinal(ProcessingSubstep substep) const
{
    const std::optional<int> ordinal = planOrdinal(substep);
    RASSERT(ordinal.has_value(), "processing substep is absent from the displayed plan");
    return *ordinal;
}

// ---- Presentation ----

void ProcessingDialog::markDirty(Stage* stage, SubstepRow* row)
{
    if (stage != nullptr) {
        stage->dirty = true;
    }
    if (row != nullptr) {
        row->dirty = true;
    }
    if (!presentationTimer_->isActive()) {
        presentationTimer_->start();
    }
}

void ProcessingDialog::refreshPresentation(bool all)
{
    presentationTimer_->stop();
    for (Stage* stage : std::as_const(stages_)) {
        if (stage->dirty || all) {
            stage->dirty = false;
            presentStage(*stage);
        }
        for (SubstepRow* row : std::as_const(stage->substeps)) {
            if (row->dirty || all) {
                row->dirty = false;
                presentSubstepRow(*row);
            }
        }
    }
}

void ProcessingDialog::presentSubstepRow(SubstepRow& row)
{
    const double p = row.progress;
    const bool ended = row.complete || row.failed || row.canceled;
    const bool running = row.started && !ended;
    row.progressBar->setRange(0, running && row.indeterminate ? 0 : kRowScale);
    row.progressBar->setValue(static_cast<int>(std::lround(p * kRowScale)));
    row.timingRow->setVisible(row.started);
    row.progressRow->setVisible(row.started);
    row.infoButton->setVisible(row.complete);
    row.percentageLabel->setText(row.indeterminate && !row.complete
                                     ? QString()
                                     : QStringLiteral("%1%").arg(std::lround(p * 100.0)));
    QString remaining;
    if (row.complete) {
        setStateIndicator(row.stateLabel, QStringLiteral("\u2713"), "completed");
        row.elapsedLabel->setText(formatDuration(row.elapsedMs));
        row.infoButton->setToolTip(formatResourceUsage(row.resources));
    } else if (row.failed) {
        setFailedIndicator(row.stateLabel);
        row.elapsedLabel->setText(formatDuration(row.elapsedMs));
    } else if (row.canceled) {
        setStateIndicator(row.stateLabel, QStringLiteral("\u25A0"), "canceled");
        row.elapsedLabel->setText(formatDuration(row.elapsedMs));
    } else if (running) {
        setStateIndicator(row.stateLabel, QStringLiteral("\u2192"), "active");
        const qint64 elapsed = elapsedOf(row.clock);
        row.elapsedLabel->setText(formatDuration(elapsed));
        if (p < 1.0) {
            remaining = remainingText(elapsed, row.progressUpdates, p, 1.0);
        }
    } else {
        setStateIndicator(row.stateLabel, QStringLiteral("\u00B7"), "pending");
        row.elapsedLabel->clear();
        row.percentageLabel->clear();
    }
    row.remainingLabel->setText(remaining);
}

void ProcessingDialog::presentStage(Stage& stage)
{
    double progress = 0.0;
    for (const SubstepRow* row : std::as_const(stage.substeps)) {
        progress += row->weight * row->progress;
    }
    if (stage.complete) {
        progress = 100.0;
    }
    const long percentage = std::min<long>(std::lround(progress), 100);
    stage.progressBar->setValue(static_cast<int>(std::min<long>(std::lround(progress * 100.0), kRowScale)));
    stage.timingRow->setVisible(stage.started);
    stage.progressRow->setVisible(stage.started);
    stage.infoButton->setVisible(stage.complete);
    stage.percentageLabel->setText(QStringLiteral("%1%").arg(percentage));
    QString remaining;
    if (stage.complete) {
        setStateIndicator(stage.stateLabel, QStringLiteral("\u2713"), "completed");
        stage.elapsedLabel->setText(formatDuration(stage.elapsedMs));
        stage.infoButton->setToolTip(formatResourceUsage(stage.resources));
    } else if (stage.failed) {
        setFailedIndicator(stage.stateLabel);
        stage.elapsedLabel->setText(formatDuration(stage.elapsedMs));
    } else if (stage.canceled) {
        setStateIndicator(stage.stateLabel, QStringLiteral("\u25A0"), "canceled");
        stage.elapsedLabel->setText(formatDuration(stage.elapsedMs));
    } else if (stage.started) {
        setStateIndicator(stage.stateLabel, QStringLiteral("\u2192"), "active");
        const qint64 elapsed = elapsedOf(stage.clock);
        stage.elapsedLabel->setText(formatDuration(elapsed));
        if (progress < 100.0) {
            remaining = remainingText(elapsed, stage.progressUpdates, progress, 100.0);
        }
    } else {
        setStateIndicator(stage.stateLabel, QStringLiteral("\u00B7"), "pending");
        stage.elapsedLabel->clear();
        stage.percentageLabel->clear();
    }
    stage.remainingLabel->setText(remaining);
}

void ProcessingDialog::updateStepCounter()
{
    if (!plan_.isEmpty() && currentStepIndex_ >= 0 && currentStepIndex_ < stages_.size()) {
        currentStageLabel_->setText(QStringLiteral("Step %1 of %2 \u00B7 %3")
                                        .arg(currentStepIndex_ + 1)
                                        .arg(stages_.size())
                                        .arg(processingStepLabel(stages_[currentStepIndex_]->step)));
    }
}

void ProcessingDialog::sampleResidentMemory()
{
    if (!hasActiveSubstep_) {
        return;
    }
    const std::uint64_t resident = residentMemoryBytes();
    if (SubstepRow* row = findSubstepRow(activeSubstep_)) {
        row->resources.peakRamBytes = std::max(row->resources.peakRamBytes, resident);
    }
    if (Stage* stage = findStageOfSubstep(activeSubstep_)) {
        stage->resources.peakRamBytes = std::max(stage->resources.peakRamBytes, resident);
    }
}

// ---- Plan execution ----

template <typename Body>
void ProcessingDialog::guardSlot(const char* slot, Body&& body)
{
    try {
        body();
    } catch (const std::exception& failure) {
        // An exception must not cross a slot called by Qt; the run fails
        // with the check's text instead. A failure while failing stops here.
        if (!failing_) {
            failProcessing(QStringLiteral("%1 failed. error=%2").arg(QLatin1String(slot), QString::fromUtf8(failure.what())));
        }
    } catch (...) {
        if (!failing_) {
            failProcessing(QStringLiteral("%1 failed. error=unknown").arg(QLatin1String(slot)));
        }
    }
}

void ProcessingDialog::beginPlan()
{
    guardSlot("Processing plan start", [this] {
        if (acquiringViewerResources_) {
            startDeferred_ = true;
            return;
        }
        if (active_) {
            return;
        }
        if (plan_.isEmpty()) {
            finishProcessing();
            return;
        }
        if (!ensureViewerResourcesReleased()) {
            return;
        }
        dismissCancelConfirmation();
        ++taskGeneration_;
        active_ = true;
        processingClock_.start();
        elapsedTicker_->start();
        currentStepIndex_ = 0;
        startCurrentStep();
    });
}

void ProcessingDialog::startCurrentStep()
{
    RASSERT(currentStepIndex_ >= 0 && currentStepIndex_ < stages_.size(), "processing stage index is out of range");
    Stage* stage = stages_[currentStepIndex_];
    RASSERT(stage != nullptr && !stage->substeps.isEmpty(), "processing stage has no substeps");
    stage->started = true;
    stage->clock.start();
    cancellable_ = true;
    cancelRequested_ = false;
    cancelButton_->show();
    cancelButton_->setEnabled(true);
    cancelButton_->setText(QStringLiteral("Cancel"));
    appendTaskLog(QStringLiteral("Started %1.").arg(processingStepLabel(stage->step)));
    startSubstep(stage->substeps.front()->substep);
    emit processingStepStarted(stage->step);
}

void ProcessingDialog::startSubstep(ProcessingSubstep substep, const QString&)
{
    guardSlot("Processing substep start", [&] {
        SubstepRow* row = findSubstepRow(substep);
        if (!active_ || row == nullptr || row->complete) {
            return;
        }
        if (hasActiveSubstep_) {
            // Only substeps that both have a row are ordered; a substep shown
            // nowhere in the plan cannot hold the next one back.
            const std::optional<int> activeOrdinal = planOrdinal(activeSubstep_);
            const std::optional<int> newOrdinal = planOrdinal(substep);
            if (activeOrdinal && newOrdinal && *newOrdinal < *activeOrdinal) {
                return;
            }
            if (activeSubstep_ != substep) {
                const SubstepRow* previous = findSubstepRow(activeSubstep_);
                if (previous != nullptr && previous->started && !previous->complete) {
                    completeSubstep(activeSubstep_);
                }
            }
        }
        activeSubstep_ = substep;
        hasActiveSubstep_ = true;
        if (!row->started) {
            row->started = true;
            row->clock.start();
            row->resources.peakRamBytes = 0;
        }
        sampleResidentMemory();
        updateStepCounter();
        refreshPresentation(true);
    });
}

void ProcessingDialog::updateSubstepProgress(ProcessingSubstep substep, int completed, int total, const QString&)
{
    guardSlot("Processing progress", [&] {
        SubstepRow* row = findSubstepRow(substep);
        if (!active_ || row == nullptr || row->complete) {
            return;
        }
        if (!hasActiveSubstep_ || activeSubstep_ != substep) {
            startSubstep(substep);
            if (!hasActiveSubstep_ || activeSubstep_ != substep) {
                return;
            }
        }
        Stage* stage = findStageOfSubstep(substep);
        if (total > 0) {
            const double fraction = std::clamp(static_cast<double>(completed) / total, 0.0, 1.0);
            ++row->progressUpdates;
            row->progress = std::max(row->progress, fraction);
            ++stage->progressUpdates;
        }
        markDirty(stage, row);
        if (total > 0 && completed >= total) {
            sampleResidentMemory();
            refreshPresentation(false);
        }
    });
}

void ProcessingDialog::completeSubstep(ProcessingSubstep substep, const ProcessingResourceStatistics& resources)
{
    guardSlot("Processing substep completion", [&] {
        SubstepRow* row = findSubstepRow(substep);
        Stage* stage = findStageOfSubstep(substep);
        if (!active_ || row == nullptr || stage == nullptr || row->complete) {
            return;
        }
        sampleResidentMemory();
        row->started = true;
        row->complete = true;
        row->progress = 1.0;
        row->elapsedMs = elapsedOf(row->clock);
        if (resources.peakRamBytes != 0) {
            row->resources.peakRamBytes = resources.peakRamBytes;
        }
        row->resources.merge(resources);
        stage->resources.merge(row->resources);
        refreshPresentation(true);
    });
}

void ProcessingDialog::completeActiveStep()
{
    guardSlot("Processing step completion", [this] {
        if (!active_ || currentStepIndex_ < 0) {
            return;
        }
        RASSERT(currentStepIndex_ < stages_.size(), "completed processing stage index is out of range");
        Stage* stage = stages_[currentStepIndex_];
        for (SubstepRow* row : std::as_const(stage->substeps)) {
            if (!row->complete) {
                completeSubstep(row->substep);
            }
        }
        stage->complete = true;
        stage->elapsedMs = elapsedOf(stage->clock);
        hasActiveSubstep_ = false;
        stage->toggle->setChecked(false);
        appendTaskLog(QStringLiteral("Completed %1 in %2.")
                          .arg(processingStepLabel(stage->step), formatDuration(stage->elapsedMs)));
        emit processingStepCompleted(stage->step);
        ++currentStepIndex_;
        if (currentStepIndex_ < stages_.size()) {
            startCurrentStep();
        } else {
            finishProcessing();
        }
    });
}

void ProcessingDialog::finishProcessing()
{
    if (!plan_.isEmpty()) {
        enterTerminalState(QStringLiteral("Processing complete"),
                           QStringLiteral("Processing completed in %1").arg(formatDuration(elapsedOf(processingClock_))),
                           true, false);
        appendTaskLog(QStringLiteral("Processing pipeline complete."));
        return;
    }
    active_ = false;
    progressBar_->setRange(0, 100);
    progressBar_->setValue(100);
    currentStageLabel_->setText(QStringLiteral("Processing complete"));
    accept();
}

void ProcessingDialog::updateElapsedPresentation()
{
    if (!active_) {
        return;
    }
    sampleResidentMemory();
    for (Stage* stage : std::as_const(stages_)) {
        if (stage->started && !stage->complete && !stage->failed && !stage->canceled) {
            stage->dirty = true;
        }
        for (SubstepRow* row : std::as_const(stage->substeps)) {
            if (row->started && !row->complete && !row->failed && !row->canceled) {
                row->dirty = true;
            }
        }
    }
    refreshPresentation(false);
}

void ProcessingDialog::togglePaused() { paused_ = false; }

// ---- External tasks and the cancellation contract ----

bool ProcessingDialog::ensureViewerResourcesReleased()
{
    if (viewerGate_) {
        return viewerGate_->errorText().isEmpty();
    }
    ViewerTaskGate* gate = nullptr;
    for (QObject* ancestor = parent(); ancestor != nullptr && gate == nullptr; ancestor = ancestor->parent()) {
        gate = ancestor->findChild<ViewerTaskGate*>(QString(), Qt::FindDirectChildrenOnly);
    }
    viewerGate_ = gate;
    const bool wasAcquiring = acquiringViewerResources_;
    acquiringViewerResources_ = true;
    const bool released = gate == nullptr || gate->acquire(this);
    acquiringViewerResources_ = wasAcquiring;
    if (!released) {
        failProcessing(QStringLiteral("Cannot start processing: viewer resource release failed. %1")
                           .arg(gate != nullptr ? gate->errorText() : QString()));
        return false;
    }
    if (startDeferred_) {
        startDeferred_ = false;
        QTimer::singleShot(0, this, [this] { beginPlan(); });
    }
    return true;
}

bool ProcessingDialog::startExternalTask(const QString& taskName, bool cancellable)
{
    dismissCancelConfirmation();
    if (!ensureViewerResourcesReleased()) {
        return false;
    }
    ++taskGeneration_;
    active_ = true;
    cancellable_ = cancellable;
    cancelRequested_ = false;
    failureMessage_.clear();
    errorReportPath_.clear();
    taskName_ = taskName;
    openErrorReportFolderButton_->hide();
    if (plan_.isEmpty()) {
        currentStepIndex_ = -1;
        currentStageLabel_->setText(taskName);
        progressBar_->setRange(0, 0);
    }
    cancelButton_->setVisible(cancellable);
    cancelButton_->setEnabled(cancellable);
    cancelButton_->setText(QStringLiteral("Cancel"));
    appendTaskLog(QStringLiteral("Started %1. cancellable=%2").arg(taskName).arg(cancellable ? 1 : 0));
    return true;
}

void ProcessingDialog::updateExternalProgress(int completed, int total, const QString& message)
{
    if (!active_) {
        return;
    }
    if (!plan_.isEmpty() && hasActiveSubstep_) {
        updateSubstepProgress(activeSubstep_, completed, total, message);
        return;
    }
    if (total <= 0) {
        progressBar_->setRange(0, 0);
    } else {
        progressBar_->setRange(0, total);
        progressBar_->setValue(std::clamp(completed, 0, total));
    }
    if (!message.isEmpty()) {
        currentStageLabel_->setText(message);
    }
}

void ProcessingDialog::completeExternalTask(const QString& message)
{
    if (!message.isEmpty()) {
        appendTaskLog(message);
    }
    if (!plan_.isEmpty() && currentStepIndex_ >= 0) {
        completeActiveStep();
        return;
    }
    active_ = false;
    cancellable_ = false;
    cancelButton_->hide();
    progressBar_->setRange(0, 100);
    progressBar_->setValue(100);
    currentStageLabel_->setText(QStringLiteral("Processing complete"));
    if (message.isEmpty()) {
        appendTaskLog(QStringLiteral("Processing task completed."));
    }
    accept();
}

void ProcessingDialog::cancelExternalTask(const QString& message)
{
    if (!message.isEmpty()) {
        appendTaskLog(message);
    }
    if (!plan_.isEmpty()) {
        if (hasActiveSubstep_) {
            if (SubstepRow* row = findSubstepRow(activeSubstep_)) {
                row->canceled = true;
                if (row->substep == ProcessingSubstep::PeopleModelDownload) {
                    row->row->show();
                }
                row->elapsedMs = elapsedOf(row->clock);
            }
        }
        if (currentStepIndex_ >= 0 && currentStepIndex_ < stages_.size()) {
            stages_[currentStepIndex_]->canceled = true;
            stages_[currentStepIndex_]->elapsedMs = elapsedOf(stages_[currentStepIndex_]->clock);
        }
        enterTerminalState(QStringLiteral("Processing canceled"),
                           QStringLiteral("Processing canceled after %1").arg(formatDuration(elapsedOf(processingClock_))),
                           false, true);
        return;
    }
    active_ = false;
    cancellable_ = false;
    cancelButton_->hide();
    currentStageLabel_->setText(QStringLiteral("Processing canceled"));
    if (message.isEmpty()) {
        appendTaskLog(QStringLiteral("Processing canceled; no partial output was published."));
    }
    QDialog::reject();
}

void ProcessingDialog::setActivePlanStepCancellable(bool cancellable)
{
    if (!active_) {
        return;
    }
    cancellable_ = cancellable;
    cancelRequested_ = false;
    cancelButton_->setVisible(cancellable);
    cancelButton_->setEnabled(cancellable);
    cancelButton_->setText(QStringLiteral("Cancel"));
}

void ProcessingDialog::lockExternalCancellation(const QString& stageMessage)
{
    if (!active_) {
        return;
    }
    if (plan_.isEmpty() && !stageMessage.isEmpty()) {
        currentStageLabel_->setText(stageMessage);
    }
    appendTaskLog(QStringLiteral("Atomic publication started; late cancellation may lose the completion race."));
}

void ProcessingDialog::disableExternalCancellation(const QString& stageMessage)
{
    dismissCancelConfirmation();
    cancellable_ = false;
    cancelButton_->show();
    cancelButton_->setEnabled(false);
    cancelButton_->setText(QStringLiteral("Cancel unavailable"));
    currentStageLabel_->setText(stageMessage);
    appendTaskLog(stageMessage);
}

void ProcessingDialog::enterTerminalState(const QString& title, const QString& detail, bool succeeded, bool canceled)
{
    dismissCancelConfirmation();
    hasActiveSubstep_ = false;
    active_ = false;
    cancellable_ = false;
    resultCode_ = succeeded ? 1 : 0;
    terminalCanceled_ = canceled;
    progressBar_->hide();
    elapsedTicker_->stop();
    titleLabel_->setText(title);
    currentStageLabel_->setText(detail);
    cancelButton_->hide();
    closeButton_->setText(succeeded ? QStringLiteral("OK") : QStringLiteral("Close"));
    closeButton_->show();
    closeButton_->setDefault(true);
    refreshPresentation(true);
}

// ---- Failure ----

void ProcessingDialog::failProcessing(const QString& message)
{
    // A failure inside this path (a refresh, a report) must not recurse.
    const bool wasFailing = failing_;
    failing_ = true;
    dismissCancelConfirmation();
    failureMessage_ = message.isEmpty() ? QStringLiteral("Processing failed.") : message;
    appendTaskLog(failureMessage_);
    ErrorReportResult report;
    try {
        report = writeAutomaticErrorReport(logText(), QDateTime::currentDateTime());
    } catch (const std::exception& failure) {
        report = {false, QString(), QStringLiteral("error_report_exception:%1").arg(QString::fromUtf8(failure.what()))};
    } catch (...) {
        report = {false, QString(), QStringLiteral("error_report_unknown_exception")};
    }
    const ProcessingFailureDescription description =
        describeProcessingFailure(currentTitle(), failureMessage_, report.path, report.saved);
    errorReportPath_ = report.saved ? report.path : QString();
    openErrorReportFolderButton_->setVisible(report.saved);
    appendTaskLog(report.saved
                      ? QStringLiteral("Automatic error report saved. path=%1").arg(QDir::toNativeSeparators(report.path))
                      : QStringLiteral("Automatic error report save failed. error=%1").arg(report.error));
    if (!plan_.isEmpty()) {
        if (hasActiveSubstep_) {
            if (SubstepRow* row = findSubstepRow(activeSubstep_)) {
                row->failed = true;
                if (row->substep == ProcessingSubstep::PeopleModelDownload) {
                    row->row->show();
                }
                row->elapsedMs = elapsedOf(row->clock);
            }
        }
        if (currentStepIndex_ >= 0 && currentStepIndex_ < stages_.size()) {
            stages_[currentStepIndex_]->failed = true;
            stages_[currentStepIndex_]->elapsedMs = elapsedOf(stages_[currentStepIndex_]->clock);
        }
        enterTerminalState(QStringLiteral("Processing Error"), description.userText, false, false);
    } else {
        active_ = false;
        cancellable_ = false;
        cancelButton_->hide();
        titleLabel_->setText(QStringLiteral("Processing Error"));
        currentStageLabel_->setText(description.userText);
        closeButton_->setText(QStringLiteral("Close"));
        closeButton_->show();
        closeButton_->setDefault(true);
    }
    failing_ = wasFailing;
}

// ---- Cancellation and closing ----

void ProcessingDialog::cancelProcessing()
{
    if (!active_) {
        reject();
        return;
    }
    if (!cancellable_) {
        appendTaskLog(QStringLiteral("Cancellation unavailable: the active task has no safe cancel contract."));
        return;
    }
    if (cancelRequested_ || cancelConfirmationOpen_) {
        return;
    }
    cancelConfirmationOpen_ = true;
    const std::uint64_t generation = taskGeneration_;
    QPointer<ProcessingDialog> self(this);
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Cancel processing?"),
                                QStringLiteral("Are you sure you want to cancel processing?"),
                                QMessageBox::Yes | QMessageBox::No, this,
                                Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box->setObjectName(QStringLiteral("kestrivan.processing.cancel_confirmation"));
    box->button(QMessageBox::Yes)->setObjectName(QStringLiteral("kestrivan.processing.cancel_yes"));
    box->button(QMessageBox::No)->setObjectName(QStringLiteral("kestrivan.processing.cancel_no"));
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    box->setStyleSheet(dialogStyleSheet());
    connect(this, &QDialog::finished, box, &QMessageBox::reject);
    cancelConfirmation_ = box;
    QPointer<QMessageBox> guardedBox(box);
    const int answer = box->exec();
    if (guardedBox) {
        guardedBox->deleteLater();
    }
    if (!self) {
        return;
    }
    cancelConfirmationOpen_ = false;
    cancelConfirmation_ = nullptr;
    if (taskGeneration_ != generation || !active_ || !cancellable_ || cancelRequested_) {
        appendToLogView(QStringLiteral("Processing cancellation ignored. reason=task_changed_or_no_longer_cancellable "
                                       "expected_task_generation=%1 current_task_generation=%2 active=%3 "
                                       "cancellable=%4 already_requested=%5")
                            .arg(generation)
                            .arg(taskGeneration_)
                            .arg(active_ ? 1 : 0)
                            .arg(cancellable_ ? 1 : 0)
                            .arg(cancelRequested_ ? 1 : 0));
        return;
    }
    if (answer == QMessageBox::Yes) {
        cancelRequested_ = true;
        cancelButton_->setEnabled(false);
        cancelButton_->setText(QStringLiteral("Canceling\u2026"));
        currentStageLabel_->setText(QStringLiteral("Canceling\u2026"));
        appendTaskLog(QStringLiteral("Cancellation requested; waiting for the next progress checkpoint."));
        emit processingCanceled();
        return;
    }
    appendToLogView(QStringLiteral("Processing cancellation declined. task_continues=1"));
}

void ProcessingDialog::reject()
{
    if (!active_) {
        if (!plan_.isEmpty()) {
            done(resultCode_);
        } else {
            QDialog::reject();
        }
        return;
    }
    if (!cancellable_) {
        appendTaskLog(QStringLiteral("Close unavailable: the active task has no safe cancel contract."));
        return;
    }
    cancelProcessing();
}

void ProcessingDialog::dismissCancelConfirmation()
{
    QPointer<QMessageBox> box = cancelConfirmation_;
    cancelConfirmation_ = nullptr;
    if (box) {
        box->reject();
    }
}

// ---- Task log ----

void ProcessingDialog::mirrorCapturedMessage(const QObject* logPanel, const QString& line)
{
    if (!logPanel_.isNull() && logPanel_.data() == logPanel) {
        return;
    }
    appendMirroredTaskLog(line);
}

void ProcessingDialog::attachLogPanel(LogPanel* panel)
{
    if (!logPanel_.isNull() && logPanel_.data() == panel) {
        return;
    }
    disconnect(panelToDialog_);
    disconnect(dialogToPanel_);
    logPanel_ = panel;
    if (panel == nullptr) {
        return;
    }
    panelToDialog_ = connect(panel, &LogPanel::messageAppended, this, &ProcessingDialog::mirrorLogPanelMessage);
    dialogToPanel_ = connect(this, &ProcessingDialog::taskLogMessage, panel,
                             [this, panel](const QString& message) { panel->appendTaskMessage(message, this); });
}

void ProcessingDialog::mirrorLogPanelMessage(const QString& formattedMessage, bool /*globalWritten*/,
                                             const QObject* origin, bool /*captureHandled*/)
{
    // The panel echoes what this dialog forwarded; the task log has it already.
    if (origin == this) {
        return;
    }
    appendMirroredTaskLog(formattedMessage);
}

void ProcessingDialog::appendMirroredTaskLog(const QString& line) { appendToLogView(line); }

void ProcessingDialog::appendTaskLog(const QString& line)
{
    if (mentionsCeres(line)) {
        return;
    }
    appendToLogView(line);
    emit taskLogMessage(userFacingLogWording(line));
}

void ProcessingDialog::appendToLogView(const QString& line)
{
    if (mentionsCeres(line)) {
        return;
    }
    const QString reworded = userFacingLogWording(line);
    LogViewAppendScope scope(logText_);
    QTextCursor cursor(logText_->document());
    cursor.movePosition(QTextCursor::End);
    if (!logText_->document()->isEmpty()) {
        cursor.insertBlock();
    }
    cursor.insertText(reworded);
}

} // namespace kestrivan::gui
