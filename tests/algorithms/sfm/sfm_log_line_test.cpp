#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/sfm/sfm_log_line.h"
#include "stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::StreamCapture;

// Collects the lines a sink receives.
struct Received {
    std::vector<std::string> lines;
    SfmLogSink sink() {
        return [this](std::string_view text) { lines.emplace_back(text); };
    }
};

TEST(SfmLogLine, SinkReceivesExactlyWhatTheStreamGot) {
    Received received;
    std::ostringstream stream;
    {
        ScopedSfmLogSink guard(received.sink());
        SfmLogLine(stream) << "[sfm-test] text=" << std::string("abc") << " i64=" << std::int64_t{-5}
                           << " u64=" << std::uint64_t{18446744073709551615ULL} << " i32=" << std::int32_t{7}
                           << " flag=" << true << " char=" << 'x' << " default=" << 1.0 / 3.0
                           << " fixed=" << std::fixed << std::setprecision(3) << 2.0 / 3.0 << '\n';
    }
    const std::string expected =
        "[sfm-test] text=abc i64=-5 u64=18446744073709551615 i32=7 flag=1 char=x default=0.333333 fixed=0.667\n";
    EXPECT_EQ(stream.str(), expected);
    ASSERT_EQ(received.lines.size(), 1U);
    EXPECT_EQ(received.lines[0], expected);
}

TEST(SfmLogLine, ManipulatorsOfOneLineDoNotReachTheNextLine) {
    std::ostringstream stream;
    SfmLogLine(stream) << std::fixed << std::setprecision(1) << 1.23456 << '\n';
    SfmLogLine(stream) << 1.23456 << '\n';
    stream << 2.5 << '\n';
    EXPECT_EQ(stream.str(), "1.2\n1.23456\n2.5\n");
}

TEST(SfmLogLine, SinkBindingFollowsTheLinesOpening) {
    Received received;
    std::ostringstream stream;
    {
        // Nothing written: no call, although a sink is installed.
        ScopedSfmLogSink guard(received.sink());
        SfmLogLine empty(stream);
    }
    EXPECT_TRUE(received.lines.empty());
    {
        // Installed after the line opened: the line does not reach it.
        SfmLogLine line(stream);
        ScopedSfmLogSink guard(received.sink());
        line << "early\n";
    }
    EXPECT_TRUE(received.lines.empty());
    {
        // Removed while the line is open: the line still reaches it on closing.
        std::optional<ScopedSfmLogSink> guard(std::in_place, received.sink());
        SfmLogLine line(stream);
        line << "late";
        guard.reset();
        line << "\n";
    }
    EXPECT_EQ(received.lines, std::vector<std::string>{"late\n"});
    EXPECT_EQ(stream.str(), "early\nlate\n");
}

TEST(SfmLogLine, GuardsNestAndEmptyGuardsChangeNothing) {
    Received outer;
    Received inner;
    std::ostringstream stream;
    {
        ScopedSfmLogSink outer_guard(outer.sink());
        SfmLogLine(stream) << "one\n";
        {
            ScopedSfmLogSink empty_guard{SfmLogSink()};
            SfmLogLine(stream) << "two\n";
            {
                ScopedSfmLogSink inner_guard(inner.sink());
                SfmLogLine(stream) << "three\n";
            }
            SfmLogLine(stream) << "four\n";
        }
        SfmLogLine(stream) << "five\n";
    }
    SfmLogLine(stream) << "six\n";
    EXPECT_EQ(outer.lines, (std::vector<std::string>{"one\n", "two\n", "four\n", "five\n"}));
    EXPECT_EQ(inner.lines, std::vector<std::string>{"three\n"});
    EXPECT_EQ(stream.str(), "one\ntwo\nthree\nfour\nfive\nsix\n");
}

TEST(SfmLogLine, ThrowingSinkNeverReachesTheWriter) {
    std::vector<std::string> lines;
    std::ostringstream stream;
    ScopedSfmLogSink guard([&lines](std::string_view text) {
        lines.emplace_back(text);
        if (lines.size() == 1U) {
            throw std::runtime_error("sink failed");
        }
    });
    EXPECT_NO_THROW(SfmLogLine(stream) << "first\n");
    EXPECT_NO_THROW(SfmLogLine(stream) << "second\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"first\n", "second\n"}));
    EXPECT_EQ(stream.str(), "first\nsecond\n");
}

// Each line is written in many small pieces from several threads at once;
// inside a concurrent scope every line must reach the stream whole, and the
// sink must never run on two threads at once.
TEST(SfmLogLine, ConcurrentScopeKeepsLinesWhole) {
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 200;
    std::atomic<int> in_sink{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> sink_calls{0};
    std::string captured;
    {
        StreamCapture capture(std::cout);
        ScopedSfmLogSink guard([&](std::string_view) {
            if (in_sink.fetch_add(1) != 0) {
                ++overlaps;
            }
            std::this_thread::yield();
            ++sink_calls;
            in_sink.fetch_sub(1);
        });
        ScopedConcurrentSfmLogging scope;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLinesPerThread; ++i) {
                    SfmLogLine line(std::cout);
                    line << "[sfm-thread] thread=" << t;
                    for (int piece = 0; piece < 10; ++piece) {
                        line << " p" << piece << '=' << i;
                        std::this_thread::yield();
                    }
                    line << '\n';
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        captured = capture.text();
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(sink_calls.load(), kThreads * kLinesPerThread);

    std::istringstream lines(captured);
    std::string text;
    std::vector<int> seen(kThreads, 0);
    while (std::getline(lines, text)) {
        int thread = -1;
        int index = -1;
        ASSERT_EQ(std::sscanf(text.c_str(), "[sfm-thread] thread=%d p0=%d", &thread, &index), 2) << text;
        ASSERT_GE(thread, 0);
        ASSERT_LT(thread, kThreads);
        std::string expected = "[sfm-thread] thread=" + std::to_string(thread);
        for (int piece = 0; piece < 10; ++piece) {
            expected += " p" + std::to_string(piece) + "=" + std::to_string(index);
        }
        ASSERT_EQ(text, expected);
        // One thread's lines keep their order.
        EXPECT_EQ(index, seen[static_cast<std::size_t>(thread)]++);
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(seen[static_cast<std::size_t>(t)], kLinesPerThread);
    }
}

TEST(SfmLogLine, ConcurrentScopeEndsWithItsLastGuardAlsoOnException) {
    std::ostringstream stream;
    try {
        ScopedConcurrentSfmLogging outer;
        {
            ScopedConcurrentSfmLogging inner;
        }
        // Still inside one scope: the line is held back until it closes.
        SfmLogLine line(stream);
        line << "held";
        EXPECT_EQ(stream.str(), "");
        line << "\n";
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(stream.str(), "held\n");
    // No scope left: values go straight through.
    SfmLogLine line(stream);
    line << "direct";
    EXPECT_EQ(stream.str(), "held\ndirect");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
