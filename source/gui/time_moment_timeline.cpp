#include "gui/time_moment_timeline.h"

#include "base/rassert/rassert.h"
#include "gui/app_theme.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <unordered_set>

namespace kestrivan::gui {

namespace {

constexpr double kDefaultFramesPerSecond = 24.0;
const char* const kFramesPerSecondKey = "timeline/time_moment_playback_fps";

bool isRangeBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimRangeBlanks(std::string_view text)
{
    while (!text.empty() && isRangeBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isRangeBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

QPixmap blankIconPixmap()
{
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

QPen iconPen(double width)
{
    return QPen(QColor(QStringLiteral("#DDE2EA")), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// Drawn once per process and never freed: a QIcon must not outlive the
// application object, which a static destructor would risk.
const QIcon& playIcon()
{
    static const QIcon* const icon = [] {
        QPixmap pixmap = blankIconPixmap();
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(iconPen(2.2));
        painter.setBrush(Qt::NoBrush);
        const QPointF triangle[] = {{8.0, 5.0}, {18.0, 11.0}, {8.0, 17.0}};
        painter.drawPolygon(triangle, 3);
        painter.end();
        return new QIcon(pixmap);
    }();
    return *icon;
}

const QIcon& pauseIcon()
{
    static const QIcon* const icon = [] {
        QPixmap pixmap = blankIconPixmap();
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(iconPen(2.2));
        painter.drawLine(QPointF(8.0, 5.0), QPointF(8.0, 17.0));
        painter.drawLine(QPointF(14.0, 5.0), QPointF(14.0, 17.0));
        painter.end();
        return new QIcon(pixmap);
    }();
    return *icon;
}

QIcon settingsIcon()
{
    QPixmap pixmap = blankIconPixmap();
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(iconPen(1.8));
    painter.setBrush(Qt::NoBrush);
    const QPointF gear(15.2, 6.5);
    for (int k = 0; k < 8; ++k) {
        const double angle = k * 45.0 * std::numbers::pi / 180.0;
        const QPointF direction(std::cos(angle), std::sin(angle));
        painter.drawLine(gear + direction * 2.8, gear + direction * 4.0);
    }
    painter.drawEllipse(gear, 1.9, 1.9);
    painter.drawLine(QPointF(5.2, 17.2), QPointF(12.4, 10.0));
    painter.drawEllipse(QPointF(5.2, 17.2), 1.5, 1.5);
    painter.end();
    return QIcon(pixmap);
}

void repolish(QWidget* widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

std::int64_t playbackDeadlineAfter(std::int64_t time, std::int64_t period)
{
    RASSERT_SITE(536151702101026560ULL, time>=0 && period>0, time, period);
    if (time > std::numeric_limits<std::int64_t>::max() - period) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return time + period;
}

}  // namespace

// The timeline's slider: a thin rounded track with a filled part, one dot per
// moment (at most 64) and a round handle; a click jumps straight to its
// position instead of paging.
class MomentSlider : public QSlider {
public:
    explicit MomentSlider(Qt::Orientation orientation, QWidget* parent) : QSlider(orientation, parent) {}

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && isEnabled()) {
            setSliderDown(true);
            setValue(valueAt(event->position().x()));
            event->accept();
            return;
        }
        QSlider::mousePressEvent(event);
    }

    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && isSliderDown()) {
            setValue(valueAt(event->position().x()));
            setSliderDown(false);
            event->accept();
            return;
        }
        QSlider::mouseReleaseEvent(event);
    }

    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (isSliderDown()) {
            setValue(valueAt(event->position().x()));
            event->accept();
            return;
        }
        QSlider::mouseMoveEvent(event);
    }

    void paintEvent(QPaintEvent*) override
    {
        TimelineSliderColors colours = timelineSliderColors();
        if (!isEnabled()) {
            colours.track.setAlpha(90);
            colours.progress.setAlpha(90);
            colours.handleFill.setAlpha(110);
        }
        const double usable = width() > 16 ? width() - 16.0 : 0.0;
        const double centreY = height() * 0.5;
        const double handleX = 8.0 + fraction() * usable;

        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        QPainterPath track;
        track.addRoundedRect(QRectF(8.0, centreY - 2.0, usable, 4.0), 2.0, 2.0);
        painter.fillPath(track, colours.track);

        painter.save();
        painter.setClipPath(track, Qt::ReplaceClip);
        painter.fillRect(QRectF(8.0, centreY - 2.0, std::max(handleX - 8.0, 0.0), 4.0), colours.progress);
        painter.restore();

        const int dots = std::min(maximum() - minimum() + 1, 64);
        if (dots > 1) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colours.track.lighter(165));
            for (int i = 0; i < dots; ++i) {
                painter.drawEllipse(QPointF(8.0 + i * usable / (dots - 1), centreY), 2.0, 2.0);
            }
        }

        painter.setPen(QPen(colours.handleOutline, 2.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.setBrush(colours.handleFill);
        painter.drawEllipse(QPointF(handleX, centreY), 6.0, 6.0);
    }

private:
    double fraction() const
    {
        if (maximum() <= minimum()) {
            return 0.0;
        }
        return std::clamp(static_cast<double>(value() - minimum()) / (maximum() - minimum()), 0.0, 1.0);
    }

    int valueAt(double x) const
    {
        const double t = std::clamp((x - 8.0) / std::max(width() - 16, 1), 0.0, 1.0);
        return minimum() + static_cast<int>(std::lround(t * (maximum() - minimum())));
    }
};

TimeMomentTimeline::TimeMomentTimeline(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("kestrivan.project.time_moment.timeline"));
    setProperty("role", QStringLiteral("timeMomentTimeline"));

    auto* heading = new QLabel(QStringLiteral("TIME MOMENT"), this);
    heading->setProperty("kind", QStringLiteral("timeMomentHeading"));

    valueLabel_ = new QLabel(this);
    valueLabel_->setObjectName(QStringLiteral("kestrivan.project.time_moment.label"));
    valueLabel_->setProperty("kind", QStringLiteral("timeMomentValue"));
    valueLabel_->setMinimumWidth(0);
    valueLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    numberField_ = new QSpinBox(this);
    numberField_->setObjectName(QStringLiteral("kestrivan.project.time_moment.number"));
    numberField_->setProperty("kind", QStringLiteral("timeMomentCounter"));
    numberField_->setAlignment(Qt::AlignCenter);
    numberField_->setButtonSymbols(QAbstractSpinBox::NoButtons);
    numberField_->setKeyboardTracking(false);
    numberField_->setToolTip(QStringLiteral("Enter a time moment number and press Enter"));
    numberField_->setAccessibleName(QStringLiteral("Current time moment number"));
    QLineEdit* numberEditor = numberField_->findChild<QLineEdit*>();
    RASSERT_SITE(696151334041026224ULL, numberEditor != nullptr);
    numberEditor->setObjectName(QStringLiteral("kestrivan.project.time_moment.number_editor"));
    numberField_->installEventFilter(this);
    numberEditor->installEventFilter(this);

    playPauseButton_ = new QToolButton(this);
    playPauseButton_->setObjectName(QStringLiteral("kestrivan.project.time_moment.play_pause"));
    playPauseButton_->setProperty("kind", QStringLiteral("timeMomentPlayback"));
    playPauseButton_->setAutoRaise(false);
    playPauseButton_->setFixedSize(30, 30);
    playPauseButton_->setIconSize(QSize(18, 18));
    playPauseButton_->setToolButtonStyle(Qt::ToolButtonIconOnly);

    settingsButton_ = new QToolButton(this);
    settingsButton_->setObjectName(QStringLiteral("kestrivan.project.time_moment.settings"));
    settingsButton_->setProperty("kind", QStringLiteral("timeMomentSettings"));
    settingsButton_->setAutoRaise(false);
    settingsButton_->setFixedSize(26, 30);
    settingsButton_->setIconSize(QSize(16, 16));
    settingsButton_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    settingsButton_->setIcon(settingsIcon());
    settingsButton_->setToolTip(QStringLiteral("Configure time-moment playback speed and range"));
    settingsButton_->setAccessibleName(QStringLiteral("Time moment playback settings"));

    slider_ = new MomentSlider(Qt::Horizontal, this);
    slider_->setMouseTracking(true);
    slider_->setFixedHeight(24);
    slider_->setObjectName(QStringLiteral("kestrivan.project.time_moment.slider"));
    slider_->setTracking(true);
    slider_->setSingleStep(1);
    slider_->setPageStep(1);
    slider_->setToolTip(QStringLiteral("Select the current time moment"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(9, 7, 9, 7);
    outer->setSpacing(3);
    auto* firstRow = new QHBoxLayout;
    firstRow->setContentsMargins(0, 0, 0, 0);
    firstRow->setSpacing(8);
    auto* controls = new QWidget(this);
    controls->setProperty("role", QStringLiteral("timeMomentPlaybackControls"));
    auto* controlsLayout = new QHBoxLayout(controls);
    controlsLayout->setContentsMargins(0, 0, 0, 0);
    controlsLayout->setSpacing(2);
    controlsLayout->addWidget(playPauseButton_);
    controlsLayout->addWidget(settingsButton_);
    firstRow->addWidget(controls, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(heading);
    column->addWidget(valueLabel_);
    firstRow->addLayout(column, 1);
    firstRow->addWidget(numberField_, 0, Qt::AlignVCenter);
    auto* secondRow = new QHBoxLayout;
    // 30 + 2 + 26 + 8: the slider starts under the label column.
    secondRow->setContentsMargins(66, 0, 0, 0);
    secondRow->addWidget(slider_);
    outer->addLayout(firstRow);
    outer->addLayout(secondRow);

    tickTimer_ = new QTimer(this);
    tickTimer_->setTimerType(Qt::PreciseTimer);

    bool converted = false;
    double framesPerSecond =
        QSettings().value(QString::fromLatin1(kFramesPerSecondKey), kDefaultFramesPerSecond).toDouble(&converted);
    if (!converted) {
        framesPerSecond = kDefaultFramesPerSecond;
    }
    applyPlaybackFramesPerSecond(framesPerSecond, false);

    connect(playPauseButton_, &QToolButton::clicked, this, [this] { setPlaying(!isPlaying()); });
    connect(settingsButton_, &QToolButton::clicked, this, [this] { openPlaybackSettings(); });
    connect(slider_, &QSlider::valueChanged, this, &TimeMomentTimeline::setCurrentIndex);
    connect(numberField_, &QSpinBox::valueChanged, this, [this](int value) {
        setPlaying(false);
        setCurrentIndex(value - 1);
    });
    connect(tickTimer_, &QTimer::timeout, this, &TimeMomentTimeline::onPlaybackTick);

    hide();
    updatePresentation();
}

int TimeMomentTimeline::currentIndex() const
{
    return slider_->value();
}

bool TimeMomentTimeline::isPlaying() const
{
    return tickTimer_->isActive();
}

QString TimeMomentTimeline::currentMomentId() const
{
    const int index = currentIndex();
    if (index < 0 || static_cast<std::size_t>(index) >= moments_.size()) {
        return {};
    }
    return QString::fromStdString(moments_[static_cast<std::size_t>(index)].id);
}

QString TimeMomentTimeline::nextPlaybackMomentId() const
{
    if (moments_.size() <= 1) {
        return {};
    }
    return QString::fromStdString(moments_.at(static_cast<std::size_t>(nextPlaybackIndex())).id);
}

void TimeMomentTimeline::setPlaybackStartGate(std::function<bool()> gate)
{
    startGate_ = std::move(gate);
}

void TimeMomentTimeline::setMomentAdvanceGate(std::function<bool(const QString&, int)> gate)
{
    advanceGate_ = std::move(gate);
}

void TimeMomentTimeline::setCurrentIndex(int index)
{
    if (moments_.empty()) {
        return;
    }
    const int target = index < 0 ? 0 : std::min(index, static_cast<int>(moments_.size()) - 1);
    if (target != slider_->value()) {
        // The slider's valueChanged comes back here with the target.
        slider_->setValue(target);
        return;
    }
    updatePresentation();
    emit currentMomentChanged(currentMomentId(), target);
}

void TimeMomentTimeline::setCurrentMomentId(const QString& momentId)
{
    const std::string wanted = momentId.toStdString();
    for (std::size_t index = 0; index < moments_.size(); ++index) {
        if (moments_[index].id == wanted) {
            setCurrentIndex(static_cast<int>(index));
            return;
        }
    }
}

bool TimeMomentTimeline::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusIn &&
        (watched == numberField_ ||
         watched->objectName() == QLatin1String("kestrivan.project.time_moment.number_editor"))) {
        setPlaying(false);
    }
    return QWidget::eventFilter(watched, event);
}

void TimeMomentTimeline::setMoments(const std::vector<Moment>& moments)
{
    presentationPending_ = false;
    const QString previousId = currentMomentId();
    RASSERT_SITE(156125552111026325ULL,
                 moments.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()), moments.size());

    std::vector<Moment> previous = std::move(moments_);
    moments_ = moments;
    std::stable_sort(moments_.begin(), moments_.end(),
                     [](const Moment& a, const Moment& b) { return a.ordinal < b.ordinal; });
    std::unordered_set<std::string> momentIds;
    for (int index = 0; static_cast<std::size_t>(index) < moments_.size(); ++index) {
        RASSERT_SITE(9062322193108260342ULL,
                     !moments_.at(index).id.empty() && moments_.at(index).ordinal == index && momentIds.insert(moments_.at(index).id).second,
                     index, moments_.at(index).id, moments_.at(index).ordinal, moments_.size());
    }
    const bool sameIds = std::equal(previous.begin(), previous.end(), moments_.begin(), moments_.end(),
                                    [](const Moment& a, const Moment& b) { return a.id == b.id; });
    if (!sameIds) {
        playbackRange_.reset();
    }

    setPlaying(false);

    int index = 0;
    if (!previousId.isEmpty()) {
        const std::string wanted = previousId.toStdString();
        for (std::size_t i = 0; i < moments_.size(); ++i) {
            if (moments_[i].id == wanted) {
                index = static_cast<int>(i);
                break;
            }
        }
    }
    {
        const QSignalBlocker blocker(slider_);
        slider_->setRange(0, std::max(static_cast<int>(moments_.size()) - 1, 0));
        slider_->setValue(index);
    }
    setVisible(moments_.size() > 1);
    updatePresentation();
    if (!moments_.empty()) {
        emit currentMomentChanged(currentMomentId(), index);
    }
}

int TimeMomentTimeline::tickIntervalMilliseconds(double framesPerSecond)
{
    return std::clamp(static_cast<int>(std::floor(1000.0 / framesPerSecond * 0.25)), 1, 8);
}

std::int64_t TimeMomentTimeline::switchPeriodNanoseconds(double framesPerSecond)
{
    return static_cast<std::int64_t>(std::ceil(1'000'000'000.0 / framesPerSecond));
}

void TimeMomentTimeline::applyPlaybackFramesPerSecond(double framesPerSecond, bool persist)
{
    if (!std::isfinite(framesPerSecond)) {
        framesPerSecond = kDefaultFramesPerSecond;
    } else {
        framesPerSecond = std::clamp(framesPerSecond, 0.1, 240.0);
    }
    framesPerSecond_ = framesPerSecond;
    if (persist) {
        QSettings().setValue(QString::fromLatin1(kFramesPerSecondKey), framesPerSecond_);
    }
    tickTimer_->setInterval(tickIntervalMilliseconds(framesPerSecond_));
    if (isPlaying()) {
        restartPlaybackClock();
    }
    updatePresentation();
}

void TimeMomentTimeline::setPlaybackFramesPerSecond(double framesPerSecond)
{
    applyPlaybackFramesPerSecond(framesPerSecond, true);
}

void TimeMomentTimeline::setPlaying(bool playing)
{
    if (playing == isPlaying()) {
        return;
    }
    if (!playing) {
        tickTimer_->stop();
        updatePresentation();
        emit playingChanged(isPlaying());
        emit playbackSessionFinished(sessionSwitches_, sessionSwitchNanoseconds_ / 1000,
                                     maximumSwitchNanoseconds_ / 1000);
        return;
    }
    if (moments_.size() <= 1) {
        tickTimer_->stop();
        updatePresentation();
        emit playingChanged(false);
        return;
    }
    if (startingPlayback_) {
        return;
    }
    if (startGate_) {
        startingPlayback_ = true;
        bool allowed = false;
        try {
            allowed = startGate_();
        } catch (...) {
            startingPlayback_ = false;
            throw;
        }
        startingPlayback_ = false;
        if (!allowed || moments_.size() <= 1) {
            updatePresentation();
            return;
        }
    }
    const int first = playbackRange_ ? playbackRange_->first : 0;
    const int last = playbackRange_ ? playbackRange_->last : static_cast<int>(moments_.size()) - 1;
    const int index = currentIndex();
    if (!((first <= index && index < last) || index == first)) {
        setCurrentIndex(first);
    }
    sessionSwitches_ = 0;
    sessionSwitchNanoseconds_ = 0;
    maximumSwitchNanoseconds_ = 0;
    restartPlaybackClock();
    tickTimer_->start();
    updatePresentation();
    emit playingChanged(isPlaying());
}

std::int64_t TimeMomentTimeline::playbackClockNanoseconds() const
{
    return playbackClock_.nsecsElapsed();
}

void TimeMomentTimeline::restartPlaybackClock()
{
    playbackClock_.restart();
    ++playbackEpoch_;
    switchRefused_ = false;
    playbackDeadline_ = playbackDeadlineAfter(playbackClockNanoseconds(), switchPeriodNanoseconds(framesPerSecond_));
}

void TimeMomentTimeline::onPlaybackTick()
{
    if (!isPlaying()) {
        return;
    }
    const std::int64_t t0 = playbackClockNanoseconds();
    const std::int64_t deadline = playbackDeadline_;
    if (playbackBlocked_ || recordingLoadBlocked_ || presentationPending_ || t0 < deadline) {
        return;
    }
    const std::uint64_t epoch = playbackEpoch_;
    QElapsedTimer stopwatch;
    stopwatch.start();
    if (!advanceOneMoment()) {
        // The deadline stays in the past, so every following tick retries.
        switchRefused_ = true;
        return;
    }
    const std::int64_t duration = stopwatch.nsecsElapsed();
    ++sessionSwitches_;
    sessionSwitchNanoseconds_ += duration;
    maximumSwitchNanoseconds_ = std::max(maximumSwitchNanoseconds_, duration);
    if (playbackEpoch_ != epoch || !isPlaying()) {
        return;
    }
    const std::int64_t t1 = playbackClockNanoseconds();
    const std::int64_t period = switchPeriodNanoseconds(framesPerSecond_);
    const std::int64_t tickNanoseconds = static_cast<std::int64_t>(tickTimer_->interval()) * 1'000'000;
    std::int64_t base = deadline;
    if (t1 - t0 >= period) {
        base = t1;
    } else if (switchRefused_ || t0 - deadline > tickNanoseconds) {
        base = t0;
    }
    playbackDeadline_ = playbackDeadlineAfter(base, period);
    switchRefused_ = false;
}

int TimeMomentTimeline::nextPlaybackIndex() const
{
    if (moments_.empty()) {
        return -1;
    }
    const int first = playbackRange_ ? playbackRange_->first : 0;
    const int last = playbackRange_ ? playbackRange_->last : static_cast<int>(moments_.size()) - 1;
    RASSERT_SITE(609125552111026385ULL,
                 first >= 0 && last >= first && static_cast<std::size_t>(last) < moments_.size(), first, last,
                 moments_.size());
    const int current = currentIndex();
    return current < first || current >= last ? first : current + 1;
}

bool TimeMomentTimeline::advanceOneMoment()
{
    if (playbackBlocked_ || recordingLoadBlocked_ || presentationPending_ || moments_.size() <= 1) {
        return false;
    }
    const int target = nextPlaybackIndex();
    if (target == currentIndex()) {
        return false;
    }
    RASSERT_SITE(5172309143009260537ULL, target >= 0 && static_cast<std::size_t>(target) < moments_.size(), target,
                 moments_.size());
    if (advanceGate_ &&
        !advanceGate_(QString::fromStdString(moments_[static_cast<std::size_t>(target)].id), target)) {
        return false;
    }
    setCurrentIndex(target);
    return true;
}

void TimeMomentTimeline::setPlaybackBlocked(bool blocked)
{
    if (blocked == playbackBlocked_) {
        return;
    }
    playbackBlocked_ = blocked;
    restartPlaybackClock();
}

void TimeMomentTimeline::setRecordingLoadBlocked(bool blocked)
{
    if (blocked == recordingLoadBlocked_) {
        return;
    }
    recordingLoadBlocked_ = blocked;
    restartPlaybackClock();
}

void TimeMomentTimeline::setPresentationPending(bool pending)
{
    presentationPending_ = pending;
}

void TimeMomentTimeline::updatePresentation()
{
    const int count = static_cast<int>(moments_.size());
    {
        const QSignalBlocker blocker(numberField_);
        if (count > 0) {
            numberField_->setRange(1, count);
        } else {
            numberField_->setRange(0, 0);
        }
        numberField_->setSuffix(QStringLiteral(" / %1").arg(count));
        numberField_->setEnabled(count > 0);
        if (count > 0) {
            const int index = currentIndex();
            RASSERT_SITE(3182008122908260115ULL, index >= 0 && static_cast<std::size_t>(index) < moments_.size(),
                         index, moments_.size());
            valueLabel_->setText(QString::fromStdString(moments_[static_cast<std::size_t>(index)].displayName));
            numberField_->setValue(index + 1);
        } else {
            valueLabel_->setText(QStringLiteral("\u2014"));
            numberField_->setValue(0);
        }
        valueLabel_->setToolTip(valueLabel_->text());
        numberField_->setMinimumWidth(numberField_->sizeHint().width());
    }

    const bool playing = isPlaying();
    if (playPauseButton_->property("playing").toBool() != playing) {
        playPauseButton_->setProperty("playing", playing);
        repolish(playPauseButton_);
    }
    playPauseButton_->setText(QString());
    playPauseButton_->setIcon(playing ? pauseIcon() : playIcon());
    playPauseButton_->setAccessibleName(playing ? QStringLiteral("Pause time-moment playback")
                                                : QStringLiteral("Play time moments in a loop"));
    const QString rate = QString::number(framesPerSecond_, 'f', framesPerSecond_ < 10.0 ? 3 : 2);
    QString toolTip = playing ? QStringLiteral("Pause time-moment playback (%1 fps)").arg(rate)
                              : QStringLiteral("Play time moments in a continuous %1 fps loop").arg(rate);
    if (playbackRange_) {
        toolTip += QStringLiteral("; moments %1 (inclusive)").arg(playbackRangeText());
    }
    playPauseButton_->setToolTip(toolTip);
    playPauseButton_->setEnabled(count > 1);
    settingsButton_->setEnabled(count > 1);
}

// ------------------------------------------------------------ playback range

bool TimeMomentTimeline::parseMomentNumber(std::string_view piece, std::uint64_t& out)
{
    const std::string_view trimmed = trimRangeBlanks(piece);
    if (trimmed.empty() || trimmed.front() < '0' || trimmed.front() > '9') {
        return false;
    }
    std::uint64_t value = 0;
    for (const char c : trimmed) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10U) {
            return false;
        }
        value = value * 10U + digit;
    }
    out = value;
    return true;
}

PlaybackRangeParse TimeMomentTimeline::parsePlaybackRange(std::size_t momentCount, const QString& text)
{
    QString normalised = text;
    normalised.replace(QChar(0x2013), QLatin1Char('-'));
    normalised.replace(QChar(0x2014), QLatin1Char('-'));
    const std::string utf8 = normalised.toStdString();
    if (momentCount == 0) {
        return {0, 0, PlaybackRangeStatus::OutOfRange};
    }
    PlaybackRangeParse result{0, momentCount - 1, PlaybackRangeStatus::Valid};
    const std::string_view trimmed = trimRangeBlanks(utf8);
    if (trimmed.empty()) {
        return result;
    }
    const std::size_t dash = trimmed.find('-');
    if (dash == std::string_view::npos) {
        return {0, 0, PlaybackRangeStatus::Malformed};
    }
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (!parseMomentNumber(trimmed.substr(0, dash), first) || !parseMomentNumber(trimmed.substr(dash + 1), last)) {
        return {0, 0, PlaybackRangeStatus::Malformed};
    }
    if (first == 0 || first > last || last > momentCount) {
        return {0, 0, PlaybackRangeStatus::OutOfRange};
    }
    return {static_cast<std::size_t>(first - 1), static_cast<std::size_t>(last - 1), PlaybackRangeStatus::Valid};
}

QString TimeMomentTimeline::playbackRangeText() const
{
    if (!playbackRange_) {
        return {};
    }
    return QStringLiteral("%1-%2").arg(playbackRange_->first + 1).arg(playbackRange_->last + 1);
}

bool TimeMomentTimeline::setPlaybackRange(const QString& text)
{
    const PlaybackRangeParse parse = parsePlaybackRange(moments_.size(), text);
    if (parse.status != PlaybackRangeStatus::Valid) {
        return false;
    }
    const QString previous = playbackRangeText();
    if (!text.trimmed().isEmpty()) {
        playbackRange_ = PlaybackRange{static_cast<int>(parse.first), static_cast<int>(parse.last)};
    } else {
        playbackRange_.reset();
    }
    if (isPlaying()) {
        const int first = playbackRange_ ? playbackRange_->first : 0;
        const int last = playbackRange_ ? playbackRange_->last : static_cast<int>(moments_.size()) - 1;
        const int index = currentIndex();
        if (index < first || index > last) {
            setCurrentIndex(first);
        }
        restartPlaybackClock();
    }
    updatePresentation();
    const QString current = playbackRangeText();
    if (current != previous) {
        emit playbackRangeChanged(current);
    }
    return true;
}

void TimeMomentTimeline::openPlaybackSettings()
{
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("kestrivan.project.time_moment.settings_dialog"));
    dialog.setWindowTitle(QStringLiteral("Time moment playback settings"));
    dialog.setModal(true);
    dialog.setStyleSheet(processingSettingsStyleSheet());

    auto* rate = new QDoubleSpinBox(&dialog);
    rate->setObjectName(QStringLiteral("kestrivan.project.time_moment.fps"));
    rate->setRange(0.1, 240.0);
    rate->setDecimals(3);
    rate->setSingleStep(0.5);
    rate->setKeyboardTracking(false);
    rate->setSuffix(QStringLiteral(" fps"));
    rate->setValue(framesPerSecond_);
    rate->setToolTip(QStringLiteral("Automatic time-moment switches per second; decimal values are allowed"));

    auto* range = new QLineEdit(playbackRangeText(), &dialog);
    range->setObjectName(QStringLiteral("kestrivan.project.time_moment.playback_range"));
    range->setPlaceholderText(QStringLiteral("All moments (1-%1)").arg(moments_.size()));
    range->setToolTip(QStringLiteral("Inclusive one-based range, e.g. 390-490. Empty selects all moments. Play loops "
                                     "inside this range; manual selection remains unrestricted."));

    auto* status = new QLabel(&dialog);
    status->setObjectName(QStringLiteral("kestrivan.project.time_moment.playback_range_status"));
    status->setProperty("role", QStringLiteral("temporalScopeStatus"));
    status->setWordWrap(true);

    auto* form = new QFormLayout;
    form->setContentsMargins(12, 12, 12, 0);
    form->addRow(QStringLiteral("Playback speed"), rate);
    form->addRow(QStringLiteral("Playback range"), range);
    form->addRow(QString(), status);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->setObjectName(QStringLiteral("kestrivan.project.time_moment.settings_button_box"));
    QPushButton* save = buttons->button(QDialogButtonBox::Ok);
    save->setText(QStringLiteral("Save"));

    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(0, 0, 0, 12);
    layout->addLayout(form);
    layout->addWidget(buttons);

    const std::size_t count = moments_.size();
    const auto refreshPlaybackRangeStatus = [range, status, save, count]() {
        const PlaybackRangeParse parse = parsePlaybackRange(count, range->text());
        const bool invalid = parse.status != PlaybackRangeStatus::Valid;
        for (QWidget* widget : {static_cast<QWidget*>(range), static_cast<QWidget*>(status)}) {
            widget->setProperty("temporalScopeInvalid", invalid);
            repolish(widget);
        }
        if (invalid) {
            status->setText(QStringLiteral("Enter first-last within 1-%1, with first <= last.").arg(count));
        } else {
            status->setText(QStringLiteral("%1 moments selected (%2-%3), inclusive. Empty selects all.")
                                .arg(parse.last - parse.first + 1)
                                .arg(parse.first + 1)
                                .arg(parse.last + 1));
        }
        save->setEnabled(!invalid);
        return !invalid;
    };
    connect(range, &QLineEdit::textChanged, &dialog, [refreshPlaybackRangeStatus] { refreshPlaybackRangeStatus(); });
    connect(buttons, &QDialogButtonBox::accepted, &dialog, [&dialog, refreshPlaybackRangeStatus] {
        if (refreshPlaybackRangeStatus()) {
            dialog.accept();
        }
    });
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    refreshPlaybackRangeStatus();
    rate->setFocus(Qt::OtherFocusReason);
    rate->selectAll();
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    RASSERT_SITE(237125552111026455ULL, setPlaybackRange(range->text()));
    setPlaybackFramesPerSecond(rate->value());
}

}  // namespace kestrivan::gui
