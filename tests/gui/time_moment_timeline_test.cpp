// The time-moment timeline: moments, manual choice, the playback range and
// its dialog, the rate, and playback through the start and advance gates.

#include "gui/time_moment_timeline.h"

#include "base/rassert/rassert.h"
#include "recovery_modal_driver.h"

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QApplication>
#include <QFocusEvent>
#include <QSignalSpy>
#include <QSlider>
#include <QApplication>
#include <QFocusEvent>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kestrivan::gui {
namespace {

std::vector<TimeMomentTimeline::Moment> moments(int count)
{
    std::vector<TimeMomentTimeline::Moment> result;
    for (int i = 0; i < count; ++i) {
        result.push_back({"m" + std::to_string(i), "Moment " + std::to_string(i + 1), i});
    }
    return result;
}

template <typename T>
T* child(const QWidget& parent, const char* name)
{
    auto* found = parent.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

TEST(TimeMomentTimeline, PlaybackRangeParsing)
{
    using S = PlaybackRangeStatus;
    struct Case {
        const char* text;
        S status;
        std::size_t first;
        std::size_t last;
    };
    const std::vector<Case> cases = {
        {"390-490", S::Valid, 389, 489},
        {"390\u2013490", S::Valid, 389, 489},
        {" 390 \u2014\t490\n", S::Valid, 389, 489},
        {"007-8", S::Valid, 6, 7},
        {"", S::Valid, 0, 499},
        {" \t", S::Valid, 0, 499},
        {"0-5", S::OutOfRange, 0, 0},
        {"5-3", S::OutOfRange, 0, 0},
        {"1-501", S::OutOfRange, 0, 0},
        {"abc", S::Malformed, 0, 0},
        {"5", S::Malformed, 0, 0},
        {"5-", S::Malformed, 0, 0},
        {"-5", S::Malformed, 0, 0},
        {"1-2-3", S::Malformed, 0, 0},
        {"1.5-3", S::Malformed, 0, 0},
        {"+5-6", S::Malformed, 0, 0},
        {"1 2-3", S::Malformed, 0, 0},
        {"1-99999999999999999999999", S::Malformed, 0, 0},
    };
    for (const Case& c : cases) {
        const PlaybackRangeParse parse = TimeMomentTimeline::parsePlaybackRange(500, QString::fromUtf8(c.text));
        EXPECT_EQ(parse.status, c.status) << c.text;
        if (c.status == S::Valid) {
            EXPECT_EQ(parse.first, c.first) << c.text;
            EXPECT_EQ(parse.last, c.last) << c.text;
        }
    }
    EXPECT_EQ(TimeMomentTimeline::parsePlaybackRange(0, QString()).status, S::OutOfRange);
}

TEST(TimeMomentTimeline, RateClampingAndTicks)
{
    struct Case {
        double fps;
        double stored;
        int tickMs;
    };
    const std::vector<Case> cases = {
        {std::numeric_limits<double>::quiet_NaN(), 24.0, 8},
        {std::numeric_limits<double>::infinity(), 24.0, 8},
        {0.0, 0.1, 8},
        {1000.0, 240.0, 1},
        {32.0, 32.0, 7},
        {60.0, 60.0, 4},
        {100.0, 100.0, 2},
    };
    TimeMomentTimeline timeline;
    timeline.setMoments(moments(3));
    for (const Case& c : cases) {
        timeline.setPlaybackFramesPerSecond(c.fps);
        EXPECT_DOUBLE_EQ(timeline.playbackFramesPerSecond(), c.stored) << c.fps;
        EXPECT_EQ(TimeMomentTimeline::tickIntervalMilliseconds(c.stored), c.tickMs) << c.fps;
        EXPECT_DOUBLE_EQ(QSettings().value(QStringLiteral("timeline/time_moment_playback_fps")).toDouble(), c.stored);
    }
    EXPECT_EQ(TimeMomentTimeline::switchPeriodNanoseconds(24.0), 41'666'667);
    timeline.setPlaybackFramesPerSecond(7.5);
    EXPECT_EQ(child<QToolButton>(timeline, "kestrivan.project.time_moment.play_pause")->toolTip(),
              QStringLiteral("Play time moments in a continuous 7.500 fps loop"));
    timeline.setPlaybackFramesPerSecond(24.0);
    EXPECT_EQ(TimeMomentTimeline().playbackFramesPerSecond(), 24.0) << "a new timeline reads the stored rate";
}

TEST(TimeMomentTimeline, MomentsSelectionAndAnnouncements)
{
    TimeMomentTimeline timeline;
    QSignalSpy changed(&timeline, &TimeMomentTimeline::currentMomentChanged);
    timeline.setMoments({});
    EXPECT_TRUE(timeline.isHidden());
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(child<QLabel>(timeline, "kestrivan.project.time_moment.label")->text(), QStringLiteral("\u2014"));
    auto* number = child<QSpinBox>(timeline, "kestrivan.project.time_moment.number");
    EXPECT_FALSE(number->isEnabled());
    EXPECT_EQ(number->suffix(), QStringLiteral(" / 0"));

    auto shuffled = moments(10);
    std::swap(shuffled[0], shuffled[7]);
    timeline.setMoments(shuffled);
    EXPECT_FALSE(timeline.isHidden());
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toString(), QStringLiteral("m0"));

    const std::vector<std::pair<int, int>> indexes = {{-5, 0}, {1000, 9}, {4, 4}, {4, 4}};
    for (const auto& [requested, selected] : indexes) {
        changed.clear();
        timeline.setCurrentIndex(requested);
        ASSERT_EQ(changed.count(), 1) << requested;
        EXPECT_EQ(changed.at(0).at(1).toInt(), selected) << requested;
    }
    EXPECT_EQ(number->value(), 5);
    EXPECT_EQ(child<QLabel>(timeline, "kestrivan.project.time_moment.label")->text(), QStringLiteral("Moment 5"));

    changed.clear();
    timeline.setCurrentMomentId(QStringLiteral("unknown"));
    EXPECT_EQ(changed.count(), 0);
    timeline.setCurrentMomentId(QStringLiteral("m2"));
    EXPECT_EQ(timeline.currentMomentId(), QStringLiteral("m2"));

    // Same ids keep the moment (announced again); the range survives only then.
    ASSERT_TRUE(timeline.setPlaybackRange(QStringLiteral("2-4")));
    changed.clear();
    auto renamed = moments(10);
    renamed[3].displayName = "Renamed";
    timeline.setMoments(renamed);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toString(), QStringLiteral("m2"));
    EXPECT_EQ(timeline.playbackRangeText(), QStringLiteral("2-4"));
    timeline.setMoments(moments(11));
    EXPECT_TRUE(timeline.playbackRangeText().isEmpty());
    EXPECT_EQ(timeline.currentMomentId(), QStringLiteral("m2"));

    timeline.setMoments(moments(1));
    EXPECT_TRUE(timeline.isHidden());
}

TEST(TimeMomentTimeline, BrokenMomentListsFailTheirCheck)
{
    const std::vector<std::vector<TimeMomentTimeline::Moment>> broken = {
        {{"a", "A", 1}, {"b", "B", 2}},
        {{"a", "A", 0}, {"a", "B", 1}},
        {{"", "A", 0}},
    };
    for (const auto& list : broken) {
        TimeMomentTimeline timeline;
        EXPECT_THROW(timeline.setMoments(list), base::rassert::RuntimeAssertError);
    }
}

TEST(TimeMomentTimeline, RangeChangesAreAnnouncedOnce)
{
    TimeMomentTimeline timeline;
    timeline.setMoments(moments(500));
    QSignalSpy range(&timeline, &TimeMomentTimeline::playbackRangeChanged);
    EXPECT_FALSE(timeline.setPlaybackRange(QStringLiteral("5-3")));
    EXPECT_TRUE(timeline.setPlaybackRange(QStringLiteral("1-500")));
    EXPECT_TRUE(timeline.setPlaybackRange(QStringLiteral("1-500")));
    EXPECT_TRUE(child<QToolButton>(timeline, "kestrivan.project.time_moment.play_pause")
                    ->toolTip()
                    .endsWith(QStringLiteral("; moments 1-500 (inclusive)")));
    EXPECT_TRUE(timeline.setPlaybackRange(QStringLiteral("  ")));
    ASSERT_EQ(range.count(), 2);
    EXPECT_EQ(range.at(0).at(0).toString(), QStringLiteral("1-500"));
    EXPECT_EQ(range.at(1).at(0).toString(), QString());
}

TEST(TimeMomentTimeline, PlaybackHonoursGatesRangeAndBlocking)
{
    TimeMomentTimeline timeline;
    timeline.setMoments(moments(6));
    QSignalSpy playing(&timeline, &TimeMomentTimeline::playingChanged);
    QSignalSpy finished(&timeline, &TimeMomentTimeline::playbackSessionFinished);

    int startCalls = 0;
    bool allowStart = false;
    timeline.setPlaybackStartGate([&] {
        ++startCalls;
        return allowStart;
    });
    timeline.setPlaying(true);
    EXPECT_EQ(startCalls, 1);
    EXPECT_FALSE(timeline.isPlaying());
    EXPECT_EQ(playing.count(), 0);

    allowStart = true;
    ASSERT_TRUE(timeline.setPlaybackRange(QStringLiteral("2-4")));
    timeline.setCurrentIndex(3);  // the range's last moment: start from its first
    timeline.setPlaybackFramesPerSecond(100.0);
    std::vector<int> visited;
    bool refuse = false;
    timeline.setMomentAdvanceGate([&](const QString&, int index) {
        if (refuse) {
            return false;
        }
        visited.push_back(index);
        return true;
    });
    timeline.setPlaying(true);
    EXPECT_TRUE(timeline.isPlaying());
    EXPECT_EQ(timeline.currentMomentId(), QStringLiteral("m1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return visited.size() >= 5; }, 30000));
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(visited[i], std::vector<int>({2, 3, 1, 2, 3})[i]) << "loop inside the range, step " << i;
    }

    refuse = true;
    const QString held = timeline.currentMomentId();
    QTest::qWait(100);
    EXPECT_EQ(timeline.currentMomentId(), held);
    refuse = false;
    timeline.setPlaybackBlocked(true);
    const std::size_t before = visited.size();
    QTest::qWait(100);
    EXPECT_EQ(visited.size(), before);
    timeline.setPlaybackBlocked(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return visited.size() > before; }, 30000));

    // Focus in the number field stops playback. The focus-in event is sent
    // directly: parallel GUI tests share one X server, so which window holds
    // the real input focus is up to them, not to this test.
    auto* number = child<QSpinBox>(timeline, "kestrivan.project.time_moment.number");
    QFocusEvent focusIn(QEvent::FocusIn, Qt::OtherFocusReason);
    QApplication::sendEvent(number, &focusIn);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !timeline.isPlaying(); }, 30000));
    ASSERT_GE(finished.count(), 1);
    EXPECT_GE(finished.last().at(0).toLongLong(), 5);
    EXPECT_FALSE(playing.last().at(0).toBool());
    timeline.setPlaybackFramesPerSecond(24.0);
}

// After refused or held switches the cadence re-anchors at the tick instead
// of catching up with a burst of switches.
TEST(TimeMomentTimeline, NoBurstAfterRefusedOrPendingSwitches)
{
    TimeMomentTimeline timeline;
    timeline.setMoments(moments(20));
    timeline.setPlaybackFramesPerSecond(24.0);
    const std::int64_t period = TimeMomentTimeline::switchPeriodNanoseconds(24.0);
    QElapsedTimer clock;
    clock.start();
    std::vector<std::int64_t> switches;
    bool refuse = true;
    timeline.setMomentAdvanceGate([&](const QString&, int) {
        if (refuse) {
            return false;
        }
        switches.push_back(clock.nsecsElapsed());
        return true;
    });
    timeline.setPlaying(true);
    QTest::qWait(150);
    refuse = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return switches.size() >= 2; }, 30000));
    EXPECT_GE(switches[1] - switches[0], period * 3 / 4) << "the switch after a refused run waits a period";

    switches.clear();
    timeline.setPresentationPending(true);
    QTest::qWait(150);
    timeline.setPresentationPending(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return switches.size() >= 2; }, 30000));
    EXPECT_GE(switches[1] - switches[0], period * 3 / 4) << "the switch after a held run waits a period";
    timeline.setPlaying(false);
}

TEST(TimeMomentTimeline, OneMomentNeverPlays)
{
    TimeMomentTimeline timeline;
    timeline.setMoments(moments(1));
    bool gateCalled = false;
    timeline.setPlaybackStartGate([&] { return gateCalled = true; });
    QSignalSpy playing(&timeline, &TimeMomentTimeline::playingChanged);
    timeline.setPlaying(true);
    EXPECT_FALSE(gateCalled);
    ASSERT_EQ(playing.count(), 1);
    EXPECT_FALSE(playing.at(0).at(0).toBool());
}

TEST(TimeMomentTimeline, SliderClickJumpsToThePosition)
{
    TimeMomentTimeline timeline;
    timeline.setMoments(moments(10));
    auto* slider = child<QSlider>(timeline, "kestrivan.project.time_moment.slider");
    timeline.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&timeline));
    slider->setFixedWidth(216);
    QTest::qWait(0);
    const std::vector<std::pair<int, int>> clicks = {{108, 5}, {0, 0}, {215, 9}, {30, 1}};
    for (const auto& [x, expected] : clicks) {
        QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(x, 12));
        EXPECT_EQ(slider->value(), expected) << x;
        EXPECT_EQ(timeline.currentMomentId(), QString::fromStdString("m" + std::to_string(expected))) << x;
    }
}

TEST(TimeMomentTimeline, SettingsDialogSavesRateAndRangeOrCancels)
{
    using test::ModalDriver;
    TimeMomentTimeline timeline;
    timeline.setMoments(moments(500));
    timeline.setPlaybackFramesPerSecond(24.0);
    auto* settings = child<QToolButton>(timeline, "kestrivan.project.time_moment.settings");

    bool saveWasDisabled = false;
    QString invalidStatus;
    ModalDriver save({[&](QWidget* dialog) {
        auto* range = dialog->findChild<QLineEdit*>(QStringLiteral("kestrivan.project.time_moment.playback_range"));
        auto* status = dialog->findChild<QLabel*>(QStringLiteral("kestrivan.project.time_moment.playback_range_status"));
        auto* box = dialog->findChild<QDialogButtonBox*>(QStringLiteral("kestrivan.project.time_moment.settings_button_box"));
        EXPECT_EQ(range->placeholderText(), QStringLiteral("All moments (1-500)"));
        range->setText(QStringLiteral("5-3"));
        saveWasDisabled = !box->button(QDialogButtonBox::Ok)->isEnabled();
        invalidStatus = status->text();
        range->setText(QStringLiteral("390-490"));
        EXPECT_EQ(status->text(), QStringLiteral("101 moments selected (390-490), inclusive. Empty selects all."));
        dialog->findChild<QDoubleSpinBox*>(QStringLiteral("kestrivan.project.time_moment.fps"))->setValue(12.5);
        box->button(QDialogButtonBox::Ok)->click();
    }});
    settings->click();
    EXPECT_TRUE(saveWasDisabled);
    EXPECT_EQ(invalidStatus, QStringLiteral("Enter first-last within 1-500, with first <= last."));
    EXPECT_EQ(timeline.playbackRangeText(), QStringLiteral("390-490"));
    EXPECT_DOUBLE_EQ(timeline.playbackFramesPerSecond(), 12.5);

    ModalDriver cancel({[](QWidget* dialog) {
        dialog->findChild<QLineEdit*>(QStringLiteral("kestrivan.project.time_moment.playback_range"))->clear();
        dialog->findChild<QDoubleSpinBox*>(QStringLiteral("kestrivan.project.time_moment.fps"))->setValue(60.0);
        dialog->findChild<QDialogButtonBox*>(QStringLiteral("kestrivan.project.time_moment.settings_button_box"))
            ->button(QDialogButtonBox::Cancel)
            ->click();
    }});
    settings->click();
    EXPECT_EQ(timeline.playbackRangeText(), QStringLiteral("390-490"));
    EXPECT_DOUBLE_EQ(timeline.playbackFramesPerSecond(), 12.5);
    timeline.setPlaybackFramesPerSecond(24.0);
}

}  // namespace
}  // namespace kestrivan::gui
