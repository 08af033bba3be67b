#include "console_capture_child.h"

#include "base/rassert/rassert.h"
#include "gui/process_console_capture.h"

#include <QObject>
#include <QString>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

using kestrivan::gui::ProcessConsoleCapture;
using namespace kestrivan::test;
using namespace kestrivan::test::capture;

constexpr const char* kSuite = "ProcessConsoleCaptureTest";

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

struct stat statFd(int fd)
{
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0) << "fd " << fd;
    return st;
}

std::set<int> openDescriptors()
{
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            const int fd = std::atoi(entry->d_name);
            if (fd != own) {
                fds.insert(fd);
            }
        }
    }
    ::closedir(dir);
    return fds;
}

QString repeated(char c, int count)
{
    return QString(count, QLatin1Char(c));
}

// --- admission of ordinary output -----------------------------------------

TEST(ProcessConsoleCaptureTest, AdmittedLinesAreStampedStoredAndQueued)
{
    const std::string name = "admitted_lines";
    if (childRole() == "child") {
        ChildSession session(name);
        EXPECT_FALSE(ProcessConsoleCapture::isActive());
        auto capture = std::make_unique<ProcessConsoleCapture>();
        EXPECT_TRUE(ProcessConsoleCapture::isActive());
        // Programs started later must not inherit the pipe.
        EXPECT_TRUE(::fcntl(STDOUT_FILENO, F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(::fcntl(STDERR_FILENO, F_GETFD) & FD_CLOEXEC);

        writeOut("plain stdout line\n");
        std::fprintf(stderr, "stderr line\n");
        std::cout << "iostream line" << std::endl;
        // stdout is unbuffered: the text reaches the pipe before the raw line
        // feed written behind it.
        std::printf("unbuffered part");
        writeOut(" joined\n");
        writeOut("last\n");

        const auto taken = takeThrough(*capture, QStringLiteral("last"));
        const std::vector<QString> expected = {QStringLiteral("plain stdout line"), QStringLiteral("stderr line"),
                                               QStringLiteral("iostream line"),
                                               QStringLiteral("unbuffered part joined"), QStringLiteral("last")};
        EXPECT_EQ(bodies(taken), expected);
        const auto fileLines = readLines(caseGlobalLog(name));
        ASSERT_EQ(fileLines.size(), taken.size());
        for (std::size_t i = 0; i < taken.size(); ++i) {
            EXPECT_TRUE(isStamped(taken[i].text)) << taken[i].text.toStdString();
            EXPECT_EQ(fileLines[i], taken[i].text.toStdString()) << "the file holds the displayed text";
            EXPECT_TRUE(taken[i].globalWritten);
            EXPECT_FALSE(taken[i].projectWritten);
            EXPECT_EQ(taken[i].globalGeneration, 1u);
            EXPECT_EQ(taken[i].projectGeneration, 0u);
        }
        EXPECT_TRUE(capture->takePending(8, 16384).empty());

        // A last line without its line end is still stored when the pipe closes.
        writeOut("tail without line end");
        capture.reset();
        EXPECT_FALSE(ProcessConsoleCapture::isActive());
        return;
    }
    expectChildPasses(kSuite, "AdmittedLinesAreStampedStoredAndQueued", "child");
    const auto lines = lineBodies(caseGlobalLog(name));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "tail without line end");
    EXPECT_EQ(lines.size(), 6u);
}

TEST(ProcessConsoleCaptureTest, ReaderCutsTheByteStreamIntoLines)
{
    struct Case {
        const char* what;
        std::vector<std::string> writes; // written with a pause in between
        std::vector<QString> lines;
    };
    const std::string eAcute = "\xC3\xA9";
    const std::vector<Case> cases = {
        {"carriage return plus line feed ends one line", {"a\r\nb\n"}, {QStringLiteral("a"), QStringLiteral("b")}},
        {"blank lines vanish", {"\n\n\r"}, {}},
        {"long line is cut every 8192 bytes",
         {std::string(20000, 'x') + "\n"},
         {repeated('x', 8192), repeated('x', 8192), repeated('x', 3616)}},
        {"character split between two reads", {"caf\xC3", "\xA9\n"}, {QString::fromUtf8("caf" + eAcute)}},
        {"character split by the 8192-byte cut",
         {std::string(8191, 'y') + eAcute + "\n"},
         {repeated('y', 8191), QString::fromUtf8(eAcute)}},
        {"invalid byte becomes a replacement character", {"\xFFok\n"}, {QString(QChar(0xFFFD)) + "ok"}},
    };
    if (childRole() == "child") {
        ChildSession session("reader_lines");
        ProcessConsoleCapture capture;
        for (const auto& c : cases) {
            for (std::size_t i = 0; i < c.writes.size(); ++i) {
                if (i > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                writeOut(c.writes[i]);
            }
            writeOut("end of case\n");
            auto taken = bodies(takeThrough(capture, QStringLiteral("end of case")));
            ASSERT_FALSE(taken.empty()) << c.what;
            taken.pop_back();
            EXPECT_EQ(taken, c.lines) << c.what;
        }
        return;
    }
    expectChildPasses(kSuite, "ReaderCutsTheByteStreamIntoLines", "child");
}

TEST(ProcessConsoleCaptureTest, CeresAndSolverDiagnosticLinesAreDropped)
{
    const std::string name = "solver_lines";
    if (childRole() == "child") {
        ChildSession session(name);
        ProcessConsoleCapture capture;
        writeOut("Ceres Solver Report: Iterations: 3\n");
        writeOut("problem solved by CERES\n");
        writeOut("kept before\n");
        writeOut("eigensparse.cc:123 Symbolic Analysis\n");
        writeOut("  L:        12Mb\n");
        writeOut("  TOTAL:    40Mb\n");
        writeOut("block_sparse_matrix.cc:81 Allocating values array with 1024 bytes.\n");
        qWarning("qt warning about cErEs");
        writeOut("kept after\n");
        const auto taken = takeThrough(capture, QStringLiteral("kept after"));
        EXPECT_EQ(bodies(taken), (std::vector<QString>{QStringLiteral("kept before"), QStringLiteral("kept after")}));
        return;
    }
    expectChildPasses(kSuite, "CeresAndSolverDiagnosticLinesAreDropped", "child");
    EXPECT_EQ(lineBodies(caseGlobalLog(name)), (std::vector<std::string>{"kept before", "kept after"}));
}

// --- Qt messages --------------------------------------------------------------

void markerHandler(QtMsgType, const QMessageLogContext&, const QString&) {}

TEST(ProcessConsoleCaptureTest, QtMessagesAreRoutedThroughTheCapture)
{
    const std::string name = "qt_messages";
    if (childRole() == "child") {
        ChildSession session(name);
        const QtMessageHandler before = qInstallMessageHandler(markerHandler);
        {
            ProcessConsoleCapture capture;
            errno = ENOENT;
            qWarning("warning from the main thread");
            EXPECT_EQ(errno, ENOENT) << "the handler keeps errno";
            qInfo("info from the main thread");
            std::thread worker([] { qWarning("warning from a worker thread"); });
            worker.join();
            writeOut("done\n");
            const auto taken = takeThrough(capture, QStringLiteral("done"));
            EXPECT_EQ(bodies(taken),
                      (std::vector<QString>{QStringLiteral("warning from the main thread"),
                                            QStringLiteral("info from the main thread"),
                                            QStringLiteral("warning from a worker thread"), QStringLiteral("done")}));
        }
        // Shutdown put back the handler that was installed before.
        EXPECT_EQ(qInstallMessageHandler(before), markerHandler);
        return;
    }
    expectChildPasses(kSuite, "QtMessagesAreRoutedThroughTheCapture", "child");
    EXPECT_EQ(lineBodies(caseGlobalLog(name)).size(), 4u);
}

TEST(ProcessConsoleCaptureTest, FatalQtMessageIsAdmittedInPiecesBeforeTheProcessEnds)
{
    const std::string name = "fatal_message";
    if (childRole() == "child") {
        ChildSession session(name);
        static ProcessConsoleCapture capture;
        const std::string text(20000, 'f');
        qFatal("%s", text.c_str());
    }
    const ChildResult result =
        runTestInChild(std::string(kSuite) + ".FatalQtMessageIsAdmittedInPiecesBeforeTheProcessEnds", "child");
    EXPECT_EQ(result.signal, SIGABRT) << result.output;
    const auto lines = readLines(caseGlobalLog(name));
    ASSERT_EQ(lines.size(), 3u);
    const std::vector<std::size_t> sizes = {8192, 8192, 3616};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(isStamped(lines[i]));
        EXPECT_EQ(body(lines[i]), std::string(sizes[i], 'f'));
    }
}

TEST(ProcessConsoleCaptureTest, QtMessagesOnTheReaderThreadNeverWriteIntoItsOwnPipe)
{
    if (childRole() == "child") {
        ChildSession session("reader_thread_messages");
        ProcessConsoleCapture capture;
        const auto mainThread = std::this_thread::get_id();
        std::atomic<int> floods{0};
        // A direct receiver runs on the admitting thread. Far more than a
        // pipe's capacity: written into the pipe, the reader would block on
        // itself for good (the watchdog would end the child).
        QObject::connect(&capture, &ProcessConsoleCapture::pendingAvailable, [&] {
            if (std::this_thread::get_id() != mainThread) {
                floods.fetch_add(1);
                const std::string flood(1000, 'w');
                for (int i = 0; i < 300; ++i) {
                    qWarning("%s", flood.c_str());
                }
            }
        });
        writeOut("trigger\n");
        takeThrough(capture, QStringLiteral("trigger"));
        writeOut("still flowing\n");
        const auto taken = takeThrough(capture, QStringLiteral("still flowing"));
        ASSERT_FALSE(taken.empty());
        EXPECT_EQ(body(taken.back().text), QStringLiteral("still flowing"));
        EXPECT_GE(floods.load(), 1);
        return;
    }
    expectChildPasses(kSuite, "QtMessagesOnTheReaderThreadNeverWriteIntoItsOwnPipe", "child");
}

// --- display queue ---------------------------------------------------------

TEST(ProcessConsoleCaptureTest, DisplayQueueDropsTheOldestAndReportsTheBacklog)
{
    const std::string name = "backlog";
    if (childRole() == "child") {
        ChildSession session(name);
        ProcessConsoleCapture capture;
        std::string burst;
        for (int i = 1; i <= 2049; ++i) {
            char line[32];
            std::snprintf(line, sizeof line, "queued %04d\n", i);
            burst += line;
        }
        writeOut(burst);
        ASSERT_TRUE(waitForAdmitted(capture, 2049));

        const auto first = capture.takePending(8, 16384);
        ASSERT_EQ(first.size(), 8u);
        EXPECT_TRUE(isStamped(first[0].text));
        EXPECT_EQ(body(first[0].text),
                  QStringLiteral("GUI console display backlog omitted=1 entries (display only); file persistence "
                                 "was attempted at admission (see sink failures). bounded_recent_window=1"));
        EXPECT_FALSE(first[0].globalWritten);
        EXPECT_EQ(first[0].globalGeneration, 0u);
        for (int i = 1; i < 8; ++i) {
            EXPECT_EQ(body(first[i].text), QStringLiteral("queued %1").arg(i + 1, 4, 10, QLatin1Char('0')));
        }
        const auto rest = capture.takePending(100000, 1 << 30);
        ASSERT_EQ(rest.size(), 2048u - 7u);
        EXPECT_EQ(body(rest.back().text), QStringLiteral("queued 2049"));
        EXPECT_TRUE(capture.takePending(8, 16384).empty());
        return;
    }
    expectChildPasses(kSuite, "DisplayQueueDropsTheOldestAndReportsTheBacklog", "child");
}

TEST(ProcessConsoleCaptureTest, TakePendingHonoursItsBudgets)
{
    const std::string name = "budgets";
    if (childRole() == "child") {
        ChildSession session(name);
        ProcessConsoleCapture capture;
        std::atomic<int> emitted{0};
        QObject::connect(&capture, &ProcessConsoleCapture::pendingAvailable, [&] { emitted.fetch_add(1); });

        writeOut(std::string(150, 'L') + "\nshort one\nshort two\n");
        ASSERT_TRUE(waitForAdmitted(capture, 3));
        EXPECT_EQ(emitted.load(), 1) << "one signal for a burst";

        for (const auto& [entries, characters] : {std::pair<std::uint64_t, std::int64_t>{0, 100}, {8, 0}}) {
            try {
                capture.takePending(entries, characters);
                ADD_FAILURE() << "a zero budget must fail the runtime check";
            } catch (const kestrivan::base::rassert::RuntimeAssertError& error) {
                EXPECT_EQ(error.condition(), "maximumEntries > 0 && maximumCharacters > 0");
            }
        }
        // The first entry of a take always fits, however long.
        const auto first = capture.takePending(8, 100);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(body(first[0].text), repeated('L', 150));
        const auto second = capture.takePending(1, 100);
        EXPECT_EQ(bodies(second), std::vector<QString>{QStringLiteral("short one")});
        const auto third = capture.takePending(8, 100);
        EXPECT_EQ(bodies(third), std::vector<QString>{QStringLiteral("short two")});
        EXPECT_TRUE(capture.takePending(8, 100).empty());

        // Emptied: the next arrival signals again.
        writeOut("after empty\n");
        takeThrough(capture, QStringLiteral("after empty"));
        EXPECT_EQ(emitted.load(), 2);
        return;
    }
    expectChildPasses(kSuite, "TakePendingHonoursItsBudgets", "child");
}

// --- start and shutdown --------------------------------------------------------

TEST(ProcessConsoleCaptureTest, SecondCaptureIsRejected)
{
    if (childRole() == "child") {
        ChildSession session("second_capture");
        ProcessConsoleCapture capture;
        const struct stat pipeBefore = statFd(STDOUT_FILENO);
        try {
            ProcessConsoleCapture second;
            ADD_FAILURE() << "a second capture was constructed";
        } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), "Only one GUI process console capture is permitted");
        }
        EXPECT_TRUE(ProcessConsoleCapture::isActive());
        EXPECT_TRUE(sameFile(statFd(STDOUT_FILENO), pipeBefore));
        writeOut("first still captures\n");
        const auto taken = takeThrough(capture, QStringLiteral("first still captures"));
        EXPECT_FALSE(taken.empty());
        return;
    }
    expectChildPasses(kSuite, "SecondCaptureIsRejected", "child");
}

TEST(ProcessConsoleCaptureTest, FailedStartKeepsTheStandardDescriptors)
{
    struct Case {
        const char* role;
        int freeDescriptors; // -1: settings migration fails instead
        const char* error;
    };
    const std::vector<Case> cases = {
        {"no_descriptor_free", 0, "GUI console pipe: "},
        {"pipe_fails", 2, "GUI console pipe: "},
        {"read_duplicate_fails", 4, "GUI console read duplicate: "},
        {"write_duplicate_fails", 5, "GUI console write duplicate: "},
        {"migration_fails", -1, "Cannot migrate Kestrivan application settings safely"},
    };
    const std::string role = childRole();
    for (const auto& c : cases) {
        if (role != c.role) {
            continue;
        }
        const std::string caseName = std::string("failed_start_") + c.role;
        ChildSession session(caseName, c.freeDescriptors >= 0);
        const struct stat outBefore = statFd(STDOUT_FILENO);
        const struct stat errBefore = statFd(STDERR_FILENO);
        const std::set<int> fdsBefore = openDescriptors();

        std::vector<int> fillers;
        rlimit oldLimit{};
        const auto conf = testHome() / ".config/Kestrivan/Kestrivan3DGS.conf";
        const auto confAside = testHome() / ".config/Kestrivan/Kestrivan3DGS.conf.aside";
        if (c.freeDescriptors >= 0) {
            ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &oldLimit), 0);
            rlimit low = oldLimit;
            low.rlim_cur = 256;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
                fillers.push_back(fd);
            }
            for (int i = 0; i < c.freeDescriptors; ++i) {
                ::close(fillers.back());
                fillers.pop_back();
            }
        } else {
            // Settings that cannot be read: a folder where the file belongs.
            std::error_code ignored;
            std::filesystem::rename(conf, confAside, ignored);
            std::filesystem::create_directories(conf);
        }

        std::string what;
        try {
            ProcessConsoleCapture capture;
        } catch (const std::exception& error) {
            what = error.what();
        }
        for (const int fd : fillers) {
            ::close(fd);
        }
        if (c.freeDescriptors >= 0) {
            ::setrlimit(RLIMIT_NOFILE, &oldLimit);
        } else {
            std::filesystem::remove(conf);
            std::error_code ignored;
            std::filesystem::rename(confAside, conf, ignored);
        }

        EXPECT_EQ(what.rfind(c.error, 0), 0u) << what;
        EXPECT_FALSE(ProcessConsoleCapture::isActive());
        EXPECT_TRUE(sameFile(statFd(STDOUT_FILENO), outBefore));
        EXPECT_TRUE(sameFile(statFd(STDERR_FILENO), errBefore));
        EXPECT_EQ(openDescriptors(), fdsBefore) << "no descriptor leaked or lost";
        const int opened = ::open((session.folder() / "next.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GT(opened, STDERR_FILENO) << "a file opened next must not become a standard stream";
        ::close(opened);
        writeOut(std::string("stdout after failed start: ") + c.role + "\n");

        // The flag was cleared: a capture can start now.
        ChildSession::setGlobalLogPath(caseGlobalLog(caseName));
        {
            ProcessConsoleCapture capture;
            EXPECT_TRUE(ProcessConsoleCapture::isActive());
        }
        return;
    }
    if (!role.empty()) {
        return;
    }
    for (const auto& c : cases) {
        const ChildResult result =
            expectChildPasses(kSuite, "FailedStartKeepsTheStandardDescriptors", c.role);
        EXPECT_NE(result.output.find(std::string("stdout after failed start: ") + c.role), std::string::npos)
            << result.output;
    }
}

TEST(ProcessConsoleCaptureTest, ShutdownPointsTheStandardDescriptorsAtDevNull)
{
    const std::string name = "shutdown_devnull";
    if (childRole() == "child") {
        ChildSession session(name);
        struct stat devNull {};
        ASSERT_EQ(::stat("/dev/null", &devNull), 0);
        {
            ProcessConsoleCapture capture;
            writeOut("before shutdown\n");
        }
        EXPECT_TRUE(sameFile(statFd(STDOUT_FILENO), devNull));
        EXPECT_TRUE(sameFile(statFd(STDERR_FILENO), devNull));
        const int opened = ::open((session.folder() / "crash_like.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GT(opened, STDERR_FILENO);
        ::close(opened);
        writeOut("after shutdown goes nowhere\n");
        std::fprintf(stderr, "stderr after shutdown goes nowhere\n");
        qWarning("qt after shutdown goes nowhere");
        return;
    }
    const ChildResult result = expectChildPasses(kSuite, "ShutdownPointsTheStandardDescriptorsAtDevNull", "child");
    EXPECT_EQ(lineBodies(caseGlobalLog(name)), std::vector<std::string>{"before shutdown"});
    EXPECT_EQ(result.output.find("goes nowhere"), std::string::npos);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(caseFolder(name) / "crash_like.txt", ec), 0u);
}

TEST(ProcessConsoleCaptureTest, ReaderFailureIsRethrownAtShutdownAndLogged)
{
    const std::string name = "reader_failure";
    if (childRole() == "child") {
        ChildSession session(name);
        auto capture = std::make_unique<ProcessConsoleCapture>();
        writeOut("ready\n");
        takeThrough(*capture, QStringLiteral("ready"));
        // Find the pipe's read end and replace it by a descriptor that
        // cannot be read; a copy keeps the pipe itself open.
        const struct stat pipeStat = statFd(STDOUT_FILENO);
        int readFd = -1;
        for (const int fd : openDescriptors()) {
            struct stat st {};
            if (fd > STDERR_FILENO && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_ino == pipeStat.st_ino &&
                (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
                readFd = fd;
            }
        }
        ASSERT_GE(readFd, 0);
        const int keep = ::fcntl(readFd, F_DUPFD_CLOEXEC, 3);
        const int writeOnly = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(::dup2(writeOnly, readFd), 0);
        ::close(writeOnly);
        // Wakes the reader if it is blocked on the pipe; its next read fails.
        writeOut("wake up\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        capture.reset();
        ::close(keep);
        return;
    }
    expectChildPasses(kSuite, "ReaderFailureIsRethrownAtShutdownAndLogged", "child");
    const auto lines = readLines(caseGlobalLog(name));
    // "wake up" is stored only when the reader was already blocked on the pipe.
    ASSERT_GE(lines.size(), 2u);
    ASSERT_LE(lines.size(), 3u);
    EXPECT_EQ(body(lines.front()), "ready");
    EXPECT_TRUE(isStamped(lines.back()));
    EXPECT_EQ(body(lines.back()),
              "console_capture_shutdown error=GUI console read: " + std::error_code(EBADF, std::generic_category()).message());
}

} // namespace
