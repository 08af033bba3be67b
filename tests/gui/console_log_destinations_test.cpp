#include "console_capture_child.h"

#include "base/rassert/rassert.h"
#include "gui/process_console_capture.h"
#include "project/project_service/append_line_to_file.h"

#include <QString>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>

namespace {

using kestrivan::base::rassert::RuntimeAssertError;
using kestrivan::gui::ProcessConsoleCapture;
namespace service = kestrivan::service;
using namespace kestrivan::test;
using namespace kestrivan::test::capture;

constexpr const char* kSuite = "ConsoleLogDestinationsTest";

// The condition text of the runtime check `call` fails, or "" when it passes.
std::string failedCondition(const std::function<void()>& call)
{
    try {
        call();
    } catch (const RuntimeAssertError& error) {
        return error.condition();
    }
    return {};
}

std::string failedConditionOnAnotherThread(const std::function<void()>& call)
{
    std::string condition;
    std::thread other([&] { condition = failedCondition(call); });
    other.join();
    return condition;
}

const Entry* findBody(const std::vector<Entry>& entries, const QString& text)
{
    for (const auto& entry : entries) {
        if (body(entry.text) == text) {
            return &entry;
        }
    }
    return nullptr;
}

// An error the project write of `path` runs into when its folder cannot be
// created, worded as the system words it.
std::string folderCreationError(const std::filesystem::path& path)
{
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    return ec.message();
}

TEST(ConsoleLogDestinationsTest, WithoutCaptureTheStaticOperationsDoNothing)
{
    ASSERT_FALSE(ProcessConsoleCapture::isActive());
    const auto path = testHome() / "console_capture" / "no_capture" / "processing.log";
    ProcessConsoleCapture::setProjectDestination(path);
    EXPECT_FALSE(static_cast<bool>(ProcessConsoleCapture::retireProjectDestination()));
    ProcessConsoleCapture::reloadGlobalDestination();
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

TEST(ConsoleLogDestinationsTest, ProjectLogReceivesLinesOnlyWhileAttached)
{
    const std::string name = "project_attach";
    const auto projectLog = caseFolder(name) / "project" / "logs" / "processing.log";
    if (childRole() == "child") {
        ChildSession session(name);
        ProcessConsoleCapture capture;
        EXPECT_FALSE(static_cast<bool>(ProcessConsoleCapture::retireProjectDestination()))
            << "nothing attached, nothing retired";

        writeOut("before attach\n");
        auto taken = takeThrough(capture, QStringLiteral("before attach"));
        ASSERT_FALSE(taken.empty());
        EXPECT_EQ(taken.back().globalGeneration, 1u);
        EXPECT_EQ(taken.back().projectGeneration, 0u);
        EXPECT_FALSE(taken.back().projectWritten);

        ProcessConsoleCapture::setProjectDestination(projectLog);
        ProcessConsoleCapture::setProjectDestination(projectLog); // same path: same destination
        writeOut("while attached\n");
        taken = takeThrough(capture, QStringLiteral("while attached"));
        ASSERT_FALSE(taken.empty());
        EXPECT_TRUE(taken.back().globalWritten);
        EXPECT_TRUE(taken.back().projectWritten);
        EXPECT_EQ(taken.back().projectGeneration, 2u);

        const auto waiter = ProcessConsoleCapture::retireProjectDestination();
        ASSERT_TRUE(static_cast<bool>(waiter));
        waiter();
        // The first take after the last write reaps it and shows the notice.
        const auto reaped = capture.takePending(8, 16384);
        const Entry* notice = findBody(reaped, QStringLiteral("Project console destination retired. generation=2 "
                                                              "attempted=1 failures=0 in_flight=0 retry=disabled"));
        ASSERT_NE(notice, nullptr) << "the retirement is shown once reaped";
        EXPECT_FALSE(notice->globalWritten);
        EXPECT_EQ(notice->globalGeneration, 0u);
        writeOut("after retire\n");
        taken = takeThrough(capture, QStringLiteral("after retire"));
        ASSERT_FALSE(taken.empty());
        EXPECT_FALSE(taken.back().projectWritten);
        EXPECT_EQ(taken.back().projectGeneration, 0u);

        ProcessConsoleCapture::reloadGlobalDestination();
        ProcessConsoleCapture::setProjectDestination(projectLog);
        writeOut("reattached\n");
        taken = takeThrough(capture, QStringLiteral("reattached"));
        ASSERT_FALSE(taken.empty());
        EXPECT_EQ(taken.back().globalGeneration, 3u);
        EXPECT_EQ(taken.back().projectGeneration, 4u);
        return;
    }
    expectChildPasses(kSuite, "ProjectLogReceivesLinesOnlyWhileAttached", "child");
    EXPECT_EQ(lineBodies(projectLog), (std::vector<std::string>{"while attached", "reattached"}));
    const auto global = lineBodies(caseGlobalLog(name));
    EXPECT_EQ(global, (std::vector<std::string>{"before attach", "while attached", "after retire", "reattached"}))
        << "retirement notices are shown only";
}

TEST(ConsoleLogDestinationsTest, AttachAndRetireAreCheckedAndLeaveTheStateAlone)
{
    const std::string name = "attach_checks";
    const auto first = caseFolder(name) / "first" / "processing.log";
    const auto second = caseFolder(name) / "second" / "processing.log";
    if (childRole() == "child") {
        ChildSession session(name);
        ProcessConsoleCapture capture;
        ProcessConsoleCapture::setProjectDestination(first);
        EXPECT_EQ(failedCondition([&] { ProcessConsoleCapture::setProjectDestination(second); }),
                  "!owner->projectDestination_");
        EXPECT_EQ(failedConditionOnAnotherThread([&] { ProcessConsoleCapture::setProjectDestination(first); }),
                  "QThread::currentThread() == owner->thread()");
        EXPECT_EQ(failedConditionOnAnotherThread([] { ProcessConsoleCapture::retireProjectDestination(); }),
                  "QThread::currentThread() == owner->thread()");
        ProcessConsoleCapture::setProjectDestination({}); // an empty path changes nothing

        writeOut("still the first project\n");
        const auto taken = takeThrough(capture, QStringLiteral("still the first project"));
        ASSERT_FALSE(taken.empty());
        EXPECT_EQ(taken.back().projectGeneration, 2u);
        return;
    }
    expectChildPasses(kSuite, "AttachAndRetireAreCheckedAndLeaveTheStateAlone", "child");
    EXPECT_EQ(lineBodies(first), std::vector<std::string>{"still the first project"});
    EXPECT_FALSE(std::filesystem::exists(second));
}

TEST(ConsoleLogDestinationsTest, FailingProjectLogIsReportedOnceAndCounted)
{
    const std::string name = "project_failure";
    // The project's folder would have to be created below a regular file.
    const auto blocker = caseFolder(name) / "not_a_folder";
    const auto projectLog = blocker / "logs" / "processing.log";
    // Worded once the blocking file exists.
    const auto expectedFailure = [&] {
        return "Project console log write failed. path=" + projectLog.string() +
               " generation=2 attempted=1 failures=1 error=" + folderCreationError(projectLog) +
               " independent_other_sink=1 retry=disabled terminal_fallback=disabled";
    };
    if (childRole() == "child") {
        ChildSession session(name);
        std::ofstream(blocker) << "file\n";
        const std::string failure = expectedFailure();
        ProcessConsoleCapture capture;
        ProcessConsoleCapture::setProjectDestination(projectLog);
        writeOut("one\ntwo\nthree\n");
        // Every project write is attempted before its line is queued.
        ASSERT_TRUE(waitForAdmitted(capture, 3));
        const auto taken = takeThrough(capture, QStringLiteral("three"));
        ASSERT_EQ(taken.size(), 4u);
        EXPECT_TRUE(isStamped(taken[0].text));
        EXPECT_EQ(body(taken[0].text).toStdString(), failure + " latest_attempted=3 latest_failures=3");
        EXPECT_FALSE(taken[0].globalWritten);
        for (std::size_t i = 1; i < taken.size(); ++i) {
            EXPECT_TRUE(taken[i].globalWritten);
            EXPECT_FALSE(taken[i].projectWritten) << "a failed write is not reported as written";
            EXPECT_EQ(taken[i].projectGeneration, 2u);
        }
        return;
    }
    expectChildPasses(kSuite, "FailingProjectLogIsReportedOnceAndCounted", "child");
    EXPECT_EQ(lineBodies(caseGlobalLog(name)), (std::vector<std::string>{"one", expectedFailure(), "two", "three"}));
}

TEST(ConsoleLogDestinationsTest, FailingGlobalLogIsReportedInTheProjectLogAndOnDisplay)
{
    const std::string name = "global_failure";
    const auto blocker = caseFolder(name) / "not_a_folder";
    const auto badGlobal = blocker / "logs" / "global.log";
    const auto projectLog = caseFolder(name) / "project" / "processing.log";
    const auto failureFor = [&](int generation) {
        return "Global console log write failed. path=" + badGlobal.string() + " generation=" +
               std::to_string(generation) +
               " attempted=1 failures=1 error=writer_rejected independent_other_sink=1 retry=disabled "
               "terminal_fallback=disabled";
    };
    if (childRole() == "child") {
        ChildSession session(name, false);
        std::filesystem::create_directories(caseFolder(name));
        std::ofstream(blocker) << "file\n";
        ChildSession::setGlobalLogPath(badGlobal);
        ProcessConsoleCapture capture;

        // No project: the failure reaches the display only.
        writeOut("alone\n");
        auto taken = takeThrough(capture, QStringLiteral("alone"));
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(body(taken[0].text).toStdString(), failureFor(1) + " latest_attempted=1 latest_failures=1");
        EXPECT_FALSE(taken[1].globalWritten);
        EXPECT_EQ(taken[1].globalGeneration, 1u);

        // A project takes the line and the report of a replaced global log.
        ProcessConsoleCapture::setProjectDestination(projectLog); // generation 2
        ProcessConsoleCapture::reloadGlobalDestination();         // generation 3
        const std::uint64_t admittedBefore = capture.admittedLineCount();
        writeOut("with project\n");
        ASSERT_TRUE(waitForAdmitted(capture, admittedBefore + 1));
        ProcessConsoleCapture::reloadGlobalDestination(); // generation 4
        writeOut("after another reload\n");
        ASSERT_TRUE(waitForAdmitted(capture, admittedBefore + 2));
        // The notice of generation 3 was never shown; generation 4 replaced it.
        taken = takeThrough(capture, QStringLiteral("after another reload"));
        ASSERT_EQ(taken.size(), 4u);
        EXPECT_EQ(body(taken[0].text).toStdString(), failureFor(4) + " latest_attempted=1 latest_failures=1");
        EXPECT_EQ(body(taken[1].text),
                  QStringLiteral("GUI console display backlog omitted=1 entries (display only); file persistence "
                                 "was attempted at admission (see sink failures). bounded_recent_window=1"));
        EXPECT_EQ(body(taken[2].text), QStringLiteral("with project"));
        EXPECT_TRUE(taken[2].projectWritten);
        EXPECT_FALSE(taken[2].globalWritten);
        EXPECT_EQ(taken[2].globalGeneration, 3u);
        return;
    }
    expectChildPasses(kSuite, "FailingGlobalLogIsReportedInTheProjectLogAndOnDisplay", "child");
    EXPECT_EQ(lineBodies(projectLog),
              (std::vector<std::string>{"with project", failureFor(3), "after another reload", failureFor(4)}));
    EXPECT_FALSE(std::filesystem::exists(badGlobal));
}

TEST(ConsoleLogDestinationsTest, RetirementWaiterWaitsForTheWriteInProgress)
{
    const std::string name = "retire_wait";
    // The append hook holds the project write in progress for as long as the
    // test wants.
    const auto projectLog = caseFolder(name) / "processing.log";
    if (childRole() == "child") {
        ChildSession session(name);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> entered;
        std::atomic<bool> enteredOnce{false};
        service::detail::setAppendLineHook([&, released](const std::filesystem::path& path) {
            if (path == projectLog && !enteredOnce.exchange(true)) {
                entered.set_value();
                released.wait();
            }
        });
        ProcessConsoleCapture capture;
        ProcessConsoleCapture::setProjectDestination(projectLog);
        writeOut("slow line\n");
        entered.get_future().wait(); // the project write is in progress

        const auto waiter = ProcessConsoleCapture::retireProjectDestination();
        ASSERT_TRUE(static_cast<bool>(waiter));
        std::atomic<bool> waited{false};
        std::thread waiting([&] {
            waiter();
            waited = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(waited.load()) << "the waiter returned while the write was still in progress";
        const QString retiredNotice = QStringLiteral(
            "Project console destination retired. generation=2 attempted=1 failures=0 in_flight=0 retry=disabled");
        // A take meanwhile must not reap the busy destination.
        EXPECT_EQ(findBody(capture.takePending(8, 16384), retiredNotice), nullptr);

        release.set_value();
        waiting.join();
        service::detail::setAppendLineHook({});
        EXPECT_TRUE(waited.load());
        std::ifstream in(projectLog, std::ios::binary);
        const std::string received{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(body(received.substr(0, received.size() - 1)), "slow line");

        // The entry is queued before the in-flight count falls.
        const auto taken = capture.takePending(8, 16384);
        const Entry* slow = findBody(taken, QStringLiteral("slow line"));
        ASSERT_NE(slow, nullptr);
        EXPECT_TRUE(slow->projectWritten);
        EXPECT_NE(findBody(taken, retiredNotice), nullptr);
        return;
    }
    expectChildPasses(kSuite, "RetirementWaiterWaitsForTheWriteInProgress", "child");
}

} // namespace
