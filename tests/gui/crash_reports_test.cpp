// The crash folder, the report sequence and the terminate handler are
// process-wide, so every test body here runs in a child process of its own.
#include "gui/crash_reports.h"

#include "gui_test_support.h"
#include "project/project_fs/atomic_file_ops.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fsys = std::filesystem;
using namespace kestrivan::gui;
using kestrivan::test::childRole;
using kestrivan::test::runTestInChild;

namespace {

constexpr const char* kFolderVariable = "KESTRIVAN_CRASH_TEST_FOLDER";

std::string readFile(const fsys::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writePlain(const fsys::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<fsys::path> reportsIn(const fsys::path& folder)
{
    std::vector<fsys::path> reports;
    std::error_code ec;
    for (const auto& entry : fsys::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("crash_", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0) {
            reports.push_back(entry.path());
        }
    }
    std::sort(reports.begin(), reports.end());
    return reports;
}

fsys::path freshFolder(const std::string& name)
{
    const fsys::path folder = kestrivan::test::testHome() / "crash-tests" / name;
    fsys::remove_all(folder);
    return folder;
}

// In the parent: runs the current test again in a child and expects it to
// pass there; returns false. In the child: returns true, run the body.
bool runsHere()
{
    if (!childRole().empty()) {
        return true;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto result =
        runTestInChild(std::string(info->test_suite_name()) + "." + info->name(), "crash_reports");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return false;
}

std::string expectedReportText(const std::string& utc, const std::string& category, const std::string& message)
{
    return "Kestrivan crash report\nutc=" + utc + "\nprocess_id=" +
           std::to_string(QCoreApplication::applicationPid()) + "\ncategory=" + category + "\nmessage=" + message +
           "\n\nRecovery guidance:\n"
           "- Restart Kestrivan and choose Recover This Project if a recovery offer appears.\n"
           "- Do not delete temporary recovery files before inspecting the completed-work list.\n"
           "- Project and processing logs end at the last completed stage and should be kept with this report.\n";
}

TEST(CrashReportsTest, NothingIsWrittenOrFoundBeforeInstallation)
{
    if (!runsHere()) {
        return;
    }
    EXPECT_TRUE(writeCrashReport("category", "message").empty());
    EXPECT_FALSE(detectPreviousCrash().has_value());
    acknowledgePreviousCrash();
}

TEST(CrashReportsTest, ReportsAreNamedSequencedAndAnnouncedUntilAcknowledged)
{
    if (!runsHere()) {
        return;
    }
    const fsys::path folder = freshFolder("sequence") / "recovery" / "crash_reports";
    installCrashHandler(folder);
    EXPECT_TRUE(fsys::is_directory(folder));

    const std::string multiLine = "first line\nsecond line";
    const fsys::path first = writeCrashReport("application_event_exception", "boom");
    const fsys::path second = writeCrashReport("gui_startup_or_console_failure", multiLine);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(first.parent_path(), folder);
    EXPECT_EQ(second.parent_path(), folder);

    const std::string pid = std::to_string(QCoreApplication::applicationPid());
    const std::regex nameForm("crash_(\\d{4})(\\d{2})(\\d{2})_(\\d{2})(\\d{2})(\\d{2})_(\\d{3})_pid" + pid + "_(\\d+)\\.txt");
    for (const auto& [path, sequence, category, message] :
         {std::tuple{first, "0", "application_event_exception", std::string("boom")},
          std::tuple{second, "1", "gui_startup_or_console_failure", multiLine}}) {
        const std::string name = path.filename().string();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(name, m, nameForm)) << name;
        EXPECT_EQ(m[8].str(), sequence);
        // The utc= line is the instant of the name in ISO 8601 form.
        const std::string utc = m[1].str() + "-" + m[2].str() + "-" + m[3].str() + "T" + m[4].str() + ":" +
                                m[5].str() + ":" + m[6].str() + "." + m[7].str() + "Z";
        EXPECT_EQ(readFile(path), expectedReportText(utc, category, message));
    }

    EXPECT_EQ(readFile(folder / "pending_crash_report.txt"), second.filename().string() + "\n");
    const auto pending = detectPreviousCrash();
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->reportPath, second);
    EXPECT_EQ(pending->text, readFile(second));

    acknowledgePreviousCrash();
    EXPECT_FALSE(fsys::exists(folder / "pending_crash_report.txt"));
    EXPECT_FALSE(detectPreviousCrash().has_value());
    EXPECT_EQ(reportsIn(folder).size(), 2u);
    acknowledgePreviousCrash(); // a missing marker is no error

    const fsys::path third = writeCrashReport("uncaught_exception", "again");
    ASSERT_FALSE(third.empty());
    EXPECT_NE(third.filename().string().find("_pid" + pid + "_2.txt"), std::string::npos);
    ASSERT_TRUE(detectPreviousCrash().has_value());
    EXPECT_EQ(detectPreviousCrash()->reportPath, third);

    // Reinstalling moves every later operation to the new folder.
    const fsys::path moved = freshFolder("sequence-moved");
    installCrashHandler(moved);
    EXPECT_FALSE(detectPreviousCrash().has_value());
    const fsys::path fourth = writeCrashReport("c", "m");
    EXPECT_EQ(fourth.parent_path(), moved);
}

TEST(CrashReportsTest, DetectionFollowsOnlyTheMarkerNameInsideTheFolder)
{
    if (!runsHere()) {
        return;
    }
    const fsys::path folder = freshFolder("markers");
    installCrashHandler(folder);
    const fsys::path report = writeCrashReport("uncaught_exception", "seen");
    ASSERT_FALSE(report.empty());
    const std::string name = report.filename().string();
    const fsys::path marker = folder / "pending_crash_report.txt";

    const fsys::path elsewhere = freshFolder("markers-elsewhere");
    fsys::create_directories(elsewhere);
    writePlain(elsewhere / "crash_elsewhere.txt", "not ours");

    struct Case {
        const char* what;
        std::string markerText;
        bool found;
    };
    const Case cases[] = {
        {"plain name", name + "\n", true},
        {"no line feed", name, true},
        {"only the first line counts", name + "\nsomething_else.txt\n", true},
        {"absolute path into another folder", (elsewhere / name).string() + "\n", true},
        {"absolute path to a file that exists only elsewhere", (elsewhere / "crash_elsewhere.txt").string() + "\n",
         false},
        {"empty first line", "\n" + name + "\n", false},
        {"empty marker", "", false},
        {"deleted report", "crash_20000101_000000_000_pid1_0.txt\n", false},
        {"the folder itself", ".\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writePlain(marker, c.markerText);
        const auto pending = detectPreviousCrash();
        ASSERT_EQ(pending.has_value(), c.found);
        if (c.found) {
            EXPECT_EQ(pending->reportPath, report);
            EXPECT_EQ(pending->text, readFile(report));
        }
        EXPECT_EQ(readFile(marker), c.markerText) << "detection must leave the marker alone";
    }
    fsys::remove(marker);
    EXPECT_FALSE(detectPreviousCrash().has_value());
}

TEST(CrashReportsTest, FailedWritesReturnEmptyAndKeepThePreviousMarker)
{
    if (!runsHere()) {
        return;
    }
    const fsys::path folder = freshFolder("failures");
    installCrashHandler(folder);
    const fsys::path kept = writeCrashReport("uncaught_exception", "kept");
    ASSERT_FALSE(kept.empty());
    const std::string keptMarker = kept.filename().string() + "\n";

    // The report's own write fails: no new report, marker unchanged.
    kestrivan::fs::setDurableWriteFaultInjector([](std::string_view step, const fsys::path& target) {
        return step == "write" && target.filename() != "pending_crash_report.txt" ? EIO : 0;
    });
    EXPECT_TRUE(writeCrashReport("uncaught_exception", "lost").empty());
    EXPECT_EQ(reportsIn(folder), std::vector<fsys::path>{kept});
    EXPECT_EQ(readFile(folder / "pending_crash_report.txt"), keptMarker);

    // The marker's write fails: the report stays on disk but is not announced.
    kestrivan::fs::setDurableWriteFaultInjector([](std::string_view step, const fsys::path& target) {
        return step == "rename" && target.filename() == "pending_crash_report.txt" ? EIO : 0;
    });
    EXPECT_TRUE(writeCrashReport("uncaught_exception", "unannounced").empty());
    kestrivan::fs::setDurableWriteFaultInjector({});
    const auto reports = reportsIn(folder);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(readFile(reports.back()).find("message=unannounced\n"), std::string::npos)
        << "sequence 1 was consumed by the failed write, so this is a later name";
    EXPECT_EQ(readFile(folder / "pending_crash_report.txt"), keptMarker);
    EXPECT_EQ(detectPreviousCrash()->reportPath, kept);

    // A folder that cannot be created: installation stays silent, writing fails.
    writePlain(folder / "a-file", "x");
    installCrashHandler(folder / "a-file" / "crash_reports");
    EXPECT_TRUE(writeCrashReport("uncaught_exception", "nowhere").empty());
    EXPECT_FALSE(detectPreviousCrash().has_value());
}

// The terminate handler: each role ends its child through std::terminate.
void terminateIn(const std::string& role)
{
    installCrashHandler(std::getenv(kFolderVariable));
    if (role == "no_exception") {
        std::terminate();
    } else if (role == "std_exception_in_thread") {
        std::thread([] { throw std::runtime_error("worker failed\nat step 3"); }).join();
    } else if (role == "non_std_exception_in_thread") {
        std::thread([] { throw 42; }).join();
    } else if (role == "terminate_while_writing_marker") {
        // A second terminate on the writing thread itself aborts at once.
        kestrivan::fs::setDurableWriteFaultInjector([](std::string_view step, const fsys::path& target) {
            if (step == "open" && target.filename() == "pending_crash_report.txt") {
                std::terminate();
            }
            return 0;
        });
        std::thread([] { throw std::runtime_error("first failure"); }).join();
    } else if (role == "terminate_while_other_thread_writes") {
        // Another thread holds the crash lock: the terminate must not wait.
        kestrivan::fs::setDurableWriteFaultInjector([](std::string_view step, const fsys::path&) {
            if (step == "open") {
                std::thread([] { std::terminate(); }).join();
            }
            return 0;
        });
        writeCrashReport("application_event_exception", "holding the lock");
    }
    std::_Exit(7); // not reached when the handler works
}

TEST(CrashTerminateHandlerTest, WritesOneReportAndAborts)
{
    if (!childRole().empty()) {
        terminateIn(childRole());
        return;
    }
    struct Case {
        const char* role;
        int reports;
        const char* message; // nullptr: no pending report expected
    };
    const Case cases[] = {
        {"no_exception", 1, "std::terminate called without an active C++ exception"},
        {"std_exception_in_thread", 1, "worker failed\nat step 3"},
        {"non_std_exception_in_thread", 1, "uncaught non-std C++ exception"},
        {"terminate_while_writing_marker", 1, nullptr},
        {"terminate_while_other_thread_writes", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role);
        const fsys::path folder = freshFolder(c.role);
        const auto result = runTestInChild("CrashTerminateHandlerTest.WritesOneReportAndAborts", c.role,
                                           {{kFolderVariable, folder.string()}});
        EXPECT_EQ(result.signal, SIGABRT) << "exit " << result.exitCode << "\n" << result.output;
        const auto reports = reportsIn(folder);
        EXPECT_EQ(reports.size(), static_cast<size_t>(c.reports));
        if (c.message != nullptr) {
            ASSERT_EQ(reports.size(), 1u);
            const std::string text = readFile(reports.front());
            EXPECT_NE(text.find("\ncategory=uncaught_exception\nmessage=" + std::string(c.message) + "\n\n"),
                      std::string::npos)
                << text;
            EXPECT_EQ(readFile(folder / "pending_crash_report.txt"), reports.front().filename().string() + "\n");
        } else {
            EXPECT_FALSE(fsys::exists(folder / "pending_crash_report.txt"));
        }
        if (c.reports == 1 && c.message == nullptr) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_NE(readFile(reports.front()).find("message=first failure\n"), std::string::npos);
        }
    }
}

TEST(CrashTerminateHandlerTest, ReplacesThePreviousHandlerWithoutChaining)
{
    if (!childRole().empty()) {
        std::set_terminate([] {
            std::fputs("previous handler ran\n", stderr);
            std::_Exit(3);
        });
        installCrashHandler(std::getenv(kFolderVariable));
        std::terminate();
    }
    const fsys::path folder = freshFolder("replaces");
    const auto result = runTestInChild("CrashTerminateHandlerTest.ReplacesThePreviousHandlerWithoutChaining",
                                       "replace", {{kFolderVariable, folder.string()}});
    EXPECT_EQ(result.signal, SIGABRT) << result.output;
    EXPECT_EQ(result.output.find("previous handler ran"), std::string::npos);
    EXPECT_EQ(reportsIn(folder).size(), 1u);
}

} // namespace
