#pragma once

// The time-moment timeline of a temporal project: shows which moment is
// presented, lets the user pick another with a slider or a number field, and
// plays the moments in a loop at an adjustable rate, optionally inside an
// inclusive playback range. It only announces the chosen moment; presenting
// it is the host's job. Hosts may withhold a start or a switch through two
// gates.
//
// Playback keeps a deadline cadence on a steady clock: an on-time switch
// anchors the next deadline to the previous one (no drift from timer
// jitter); a late, refused or slow switch re-anchors at the tick instead of
// firing catch-up bursts.

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QDialog;
class QLabel;
class QLineEdit;
class QSpinBox;
class QTimer;
class QToolButton;

namespace kestrivan::gui {

class MomentSlider;

enum class PlaybackRangeStatus {
    Valid = 0,
    Malformed = 1,
    OutOfRange = 2,
};

// A parsed range text: zero-based, inclusive.
struct PlaybackRangeParse {
    std::size_t first = 0;
    std::size_t last = 0;
    PlaybackRangeStatus status = PlaybackRangeStatus::Valid;
};

class TimeMomentTimeline : public QWidget {
    Q_OBJECT

public:
    struct Moment {
        std::string id;
        std::string displayName;
        int ordinal = 0;
    };

    explicit TimeMomentTimeline(QWidget* parent = nullptr);

    // Ordinals must be exactly 0..count-1 (in any order) and ids non-empty
    // and unique. Stops playback; keeps the current moment when its id is
    // still present; drops the playback range when the ids changed.
    void setMoments(const std::vector<Moment>& moments);
    QString currentMomentId() const;
    QString nextPlaybackMomentId() const;
    bool isPlaying() const;
    double playbackFramesPerSecond() const { return framesPerSecond_; }
    // Called once per start request with at least two moments.
    void setPlaybackStartGate(std::function<bool()> gate);
    // Called before every automatic switch with the target's id and index.
    void setMomentAdvanceGate(std::function<bool(const QString&, int)> gate);
    // One-based "first-last", or empty without a range.
    QString playbackRangeText() const;
    // Applies a range text; false (and nothing changes) when invalid.
    bool setPlaybackRange(const QString& text);

    // "12" or " 12 " -> 12; anything but plain decimal digits fails.
    static bool parseMomentNumber(std::string_view piece, std::uint64_t& out);
    static PlaybackRangeParse parsePlaybackRange(std::size_t momentCount, const QString& text);
    static int tickIntervalMilliseconds(double framesPerSecond);
    static std::int64_t switchPeriodNanoseconds(double framesPerSecond);

signals:
    void currentMomentChanged(const QString& momentId, int index);
    void playingChanged(bool playing);
    void playbackRangeChanged(const QString& range);
    void playbackSessionFinished(qlonglong switches, qlonglong totalSwitchMicroseconds,
                                 qlonglong maximumSwitchMicroseconds);

public slots:
    void setCurrentIndex(int index);
    void setPlaying(bool playing);
    void setPlaybackBlocked(bool blocked);
    void setRecordingLoadBlocked(bool blocked);
    void setPresentationPending(bool pending);
    void setCurrentMomentId(const QString& momentId);
    void setPlaybackFramesPerSecond(double framesPerSecond);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    bool advanceOneMoment();
    void onPlaybackTick();

private:
    struct PlaybackRange {
        int first = 0;
        int last = 0;
    };

    int currentIndex() const;
    int nextPlaybackIndex() const;
    std::int64_t playbackClockNanoseconds() const;
    void restartPlaybackClock();
    void applyPlaybackFramesPerSecond(double framesPerSecond, bool persist);
    void updatePresentation();
    void openPlaybackSettings();

    std::vector<Moment> moments_;
    std::optional<PlaybackRange> playbackRange_;
    std::function<bool(const QString&, int)> advanceGate_;
    std::function<bool()> startGate_;
    bool startingPlayback_ = false;
    QLabel* valueLabel_ = nullptr;
    QSpinBox* numberField_ = nullptr;
    QToolButton* playPauseButton_ = nullptr;
    QToolButton* settingsButton_ = nullptr;
    MomentSlider* slider_ = nullptr;
    QTimer* tickTimer_ = nullptr;
    QElapsedTimer playbackClock_;
    bool playbackBlocked_ = false;
    bool recordingLoadBlocked_ = false;
    bool presentationPending_ = false;
    std::int64_t playbackDeadline_ = 0;
    std::uint64_t playbackEpoch_ = 0;
    bool switchRefused_ = false;
    std::int64_t sessionSwitches_ = 0;
    std::int64_t sessionSwitchNanoseconds_ = 0;
    std::int64_t maximumSwitchNanoseconds_ = 0;
    double framesPerSecond_ = 24.0;
};

}  // namespace kestrivan::gui
