// Display cost of console bursts: a 2048-line burst delivered into the log
// panel by the console delivery pump (turn times, as the event loop sees
// them), and the per-line cost of the user-facing rewording.
#include "gui/console_delivery_pump.h"
#include "gui/log_panel.h"
#include "gui/user_facing_log_wording.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextDocument>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <vector>

namespace {

using kestrivan::gui::ConsoleDeliveryPump;
using kestrivan::gui::LogPanel;
using Entry = kestrivan::gui::ProcessConsoleCapture::PendingEntry;

QApplication& application()
{
    static int argc = 1;
    static char name[] = "kestrivan_bench_gui";
    static char* argv[] = {name, nullptr};
    if (std::getenv("DISPLAY") == nullptr && std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    static QApplication app(argc, argv);
    return app;
}

// About 100 characters, stamped like a captured console line.
QString burstLine(int i)
{
    return QStringLiteral("2026-02-03 14:05:09 Depth map %1/2048 fused: 1843200 points kept, 12873 dropped (view=%2)")
        .arg(i, 4, 10, QLatin1Char('0'))
        .arg(i % 97);
}

// One burst through the pump and the event loop. `prefill` lines are in the
// view before the burst (10000 is a full view, where old lines fall off).
void runBurst(benchmark::State& state, int prefill)
{
    application();
    std::vector<double> turnMs;
    double totalMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        LogPanel panel;
        panel.resize(900, 300);
        panel.show();
        for (int i = 0; i < prefill; ++i) {
            panel.appendCapturedMessage(burstLine(i), true);
        }
        QApplication::processEvents();
        std::deque<Entry> queue;
        for (int i = 0; i < 2048; ++i) {
            queue.push_back(Entry{burstLine(i), true, false, 1, 0});
        }
        QElapsedTimer turnClock;
        bool turnOpen = false;
        ConsoleDeliveryPump pump(
            [&](std::uint64_t maximumEntries, std::int64_t maximumCharacters) {
                if (!turnOpen) {
                    turnOpen = true;
                    turnClock.start();
                }
                std::vector<Entry> batch;
                std::int64_t characters = 0;
                while (!queue.empty() && batch.size() < maximumEntries &&
                       (batch.empty() || queue.front().text.size() <= maximumCharacters - characters)) {
                    characters += queue.front().text.size();
                    batch.push_back(std::move(queue.front()));
                    queue.pop_front();
                }
                return batch;
            },
            &panel);
        int delivered = 0;
        QObject::connect(&pump, &ConsoleDeliveryPump::turnDelivered, [&](std::int32_t n) {
            turnMs.push_back(static_cast<double>(turnClock.nsecsElapsed()) / 1e6);
            turnOpen = false;
            delivered += n;
        });
        state.ResumeTiming();

        QElapsedTimer burstClock;
        burstClock.start();
        pump.schedule();
        while (delivered < 2048) {
            QApplication::processEvents(QEventLoop::AllEvents);
        }
        QApplication::processEvents(); // the last repaint
        totalMs += static_cast<double>(burstClock.nsecsElapsed()) / 1e6;

        state.PauseTiming();
        benchmark::DoNotOptimize(panel.textView()->document()->blockCount());
        state.ResumeTiming();
    }
    std::sort(turnMs.begin(), turnMs.end());
    state.counters["turns_per_burst"] = static_cast<double>(turnMs.size()) / static_cast<double>(state.iterations());
    state.counters["turn_ms_median"] = turnMs.empty() ? 0 : turnMs[turnMs.size() / 2];
    state.counters["turn_ms_p99"] = turnMs.empty() ? 0 : turnMs[(turnMs.size() * 99) / 100];
    state.counters["turn_ms_max"] = turnMs.empty() ? 0 : turnMs.back();
    state.counters["burst_ms"] = totalMs / static_cast<double>(state.iterations());
}

void BM_LogPanelBurst2048_EmptyView(benchmark::State& state)
{
    runBurst(state, 0);
}
BENCHMARK(BM_LogPanelBurst2048_EmptyView)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LogPanelBurst2048_FullView(benchmark::State& state)
{
    runBurst(state, 10000);
}
BENCHMARK(BM_LogPanelBurst2048_FullView)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UserFacingLogWording100Chars(benchmark::State& state)
{
    const QString lines[] = {
        // vocabulary and protected tokens
        QStringLiteral("2026-02-03 14:05:09 Detecting SIFT keypoints in path=/data/run/img_0042.jpg with ceres-backend"),
        // plain prose, nothing to replace
        QStringLiteral("2026-02-03 14:05:09 Depth map 0042/2048 fused: 1843200 points kept, 12873 dropped (view=42)"),
    };
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kestrivan::gui::userFacingLogWording(lines[i++ & 1U]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UserFacingLogWording100Chars);

} // namespace
