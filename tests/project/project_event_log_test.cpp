#include "project/project_fs/project_event_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "durable_test_support.h"

namespace kestrivan::store {
namespace {

using fs::testing::readFile;
using fs::testing::ScratchFolder;

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

TEST(ProjectEventLogTest, QuoteEventValueEscapesOnlyTheFiveBytes)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b\\c\td\ne\rf", "\"a\\\"b\\\\c\\td\\ne\\rf\""},
        {std::string("bell\x07", 5), std::string("\"bell\x07\"", 7)},
        {"gr\xC3\xBC\xC3\x9F", "\"gr\xC3\xBC\xC3\x9F\""},
        {"k=v with blanks", "\"k=v with blanks\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quoteEventValue(c.input), c.expected) << c.input;
    }
}

TEST(ProjectEventLogTest, PathFieldIsAbsoluteLexicallyNormalAndSlashJoined)
{
    const std::filesystem::path cwd = std::filesystem::current_path();
    struct Case {
        std::filesystem::path input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"/", "/"},
        {"/a//b/./c/../d", "/a/b/d"},
        {"/a/b/", "/a/b"},
        {"rel/../x", (cwd / "x").generic_string()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatEventPathField(c.input), c.expected) << c.input;
    }
}

TEST(ProjectEventLogTest, AppendsOneLineWithFixedFieldsThenCallerFieldsCreatingTheLogsFolder)
{
    ScratchFolder scratch;
    const std::filesystem::path files = scratch.path() / "site.files";
    // The files folder is passed with ".." so the logged form shows normalisation.
    const std::filesystem::path passed = scratch.path() / "x" / ".." / "site.files";
    std::filesystem::create_directories(scratch.path() / "x");

    logProjectEvent(passed, "info", "service.save_project.start",
                    {{"count", "3"}, {"key with blank", "v"}, {"msg", "say \"hi\"\n"}});
    logProjectEvent(passed, "error", "service.save_project.fail");

    const std::vector<std::string> written = lines(readFile(files / "logs" / "project.log"));
    ASSERT_EQ(written.size(), 2u);
    const std::string filesText = files.generic_string();
    ASSERT_GT(written[0].size(), 25u);
    EXPECT_TRUE(std::regex_match(written[0].substr(0, 25),
                                 std::regex("ts=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"")))
        << written[0];
    EXPECT_EQ(written[0].substr(25), " level=\"info\" event=\"service.save_project.start\" files_dir=\"" + filesText +
                                         "\" log_path=\"" + filesText +
                                         "/logs/project.log\" count=\"3\" key with blank=\"v\" "
                                         "msg=\"say \\\"hi\\\"\\n\"");
    EXPECT_NE(written[1].find(" level=\"error\" event=\"service.save_project.fail\""), std::string::npos);
    EXPECT_EQ(written[1].find("read_only_redirect"), std::string::npos);
    EXPECT_EQ(written[1].back(), '"'); // no caller fields after log_path
}

TEST(ProjectEventLogTest, FallsBackToStandardErrorWithoutProjectOrWritableLog)
{
    ScratchFolder scratch;

    testing::internal::CaptureStderr();
    logProjectEvent({}, "warn", "x.none", {{"k", "v"}});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("project_event_log_no_project ts=\"", 0), 0u) << err;
    EXPECT_NE(err.find(" files_dir=\"\" log_path=\"\" k=\"v\"\n"), std::string::npos) << err;

    // "project.log" is a folder: the open fails.
    const std::filesystem::path folderLog = scratch.path() / "a.files";
    std::filesystem::create_directories(folderLog / "logs" / "project.log");
    testing::internal::CaptureStderr();
    logProjectEvent(folderLog, "info", "x.fallback");
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("project_event_log_fallback ts=", 0), 0u) << err;

    // A link planted as "project.log" is not followed: the file it names is
    // left alone and the line goes to standard error.
    const std::filesystem::path linked = scratch.path() / "b.files";
    std::filesystem::create_directories(linked / "logs");
    const std::filesystem::path victim = scratch.path() / "victim.txt";
    fs::testing::writePlain(victim, "untouched");
    std::filesystem::create_symlink(victim, linked / "logs" / "project.log");
    testing::internal::CaptureStderr();
    logProjectEvent(linked, "info", "x.link");
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("project_event_log_fallback ", 0), 0u) << err;
    EXPECT_EQ(readFile(victim), "untouched");
}

TEST(ProjectEventLogTest, RedirectsAreStackedPerFilesFolderAndReleasedCompletely)
{
    ScratchFolder scratch;
    const std::filesystem::path files = scratch.path() / "p.files";
    const std::filesystem::path first = scratch.path() / "diag1";
    const std::filesystem::path second = scratch.path() / "diag2";

    EXPECT_EQ(resolveEventLogDirectory(files), files);
    EXPECT_EQ(resolveEventLogDirectory({}), std::filesystem::path());

    registerEventLogRedirect(files, first);
    registerEventLogRedirect(files / "." , first); // same folder, same redirect: kept once
    registerEventLogRedirect(files, second);
    EXPECT_EQ(resolveEventLogDirectory(files), second);

    logProjectEvent(files, "info", "redirected.second");
    const std::string redirectedLine = readFile(second / "logs" / "project.log");
    EXPECT_NE(redirectedLine.find(" files_dir=\"" + files.generic_string() + "\""), std::string::npos);
    EXPECT_NE(redirectedLine.find("/diag2/logs/project.log\" read_only_redirect=\"true\"\n"), std::string::npos)
        << redirectedLine;
    EXPECT_FALSE(std::filesystem::exists(files / "logs" / "project.log"));

    releaseEventLogRedirect(files, second);
    EXPECT_EQ(resolveEventLogDirectory(files), first);
    releaseEventLogRedirect(files, first); // registered twice, released once: gone
    EXPECT_EQ(resolveEventLogDirectory(files), files);
    releaseEventLogRedirect(files, first); // nothing left: harmless
    releaseEventLogRedirect({}, first);

    logProjectEvent(files, "info", "back.home");
    const std::string homeLine = readFile(files / "logs" / "project.log");
    EXPECT_NE(homeLine.find("event=\"back.home\""), std::string::npos);
    EXPECT_EQ(homeLine.find("read_only_redirect"), std::string::npos);
}

TEST(ProjectEventLogTest, SyncSucceedsOnlyForAnExistingLog)
{
    ScratchFolder scratch;
    const std::filesystem::path files = scratch.path() / "s.files";
    EXPECT_FALSE(syncProjectEventLog({}));
    EXPECT_FALSE(syncProjectEventLog(files));
    logProjectEvent(files, "info", "something");
    EXPECT_TRUE(syncProjectEventLog(files));
    EXPECT_EQ(projectEventLogPath(files), files / "logs" / "project.log");
}

TEST(ProjectEventLogTest, ALinkedLogsFolderIsRefusedAndNothingIsWrittenOutside)
{
    ScratchFolder scratch;
    const std::filesystem::path files = scratch.path() / "l.files";
    const std::filesystem::path outside = scratch.path() / "outside";
    std::filesystem::create_directories(files);
    std::filesystem::create_directories(outside);
    std::filesystem::create_directory_symlink(outside, files / "logs");

    testing::internal::CaptureStderr();
    logProjectEvent(files, "info", "x.linked");
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(std::filesystem::is_empty(outside));
    const std::vector<std::string> written = lines(err);
    ASSERT_EQ(written.size(), 2u) << err;
    EXPECT_EQ(written[0].rfind("project_event_log_refused reason=\"path_escape: ", 0), 0u) << err;
    EXPECT_EQ(written[1].rfind("project_event_log_fallback ts=", 0), 0u) << err;
    EXPECT_NE(written[1].find("event=\"x.linked\""), std::string::npos) << err;
}

// A FIFO planted as the log must neither hold the caller (opening it for
// writing waits for a reader, opening it for a sync waits for a writer) nor
// receive the line. Each case runs in a child with a time limit, so that a
// regression fails instead of hanging the suite.
TEST(ProjectEventLogTest, AFifoAsTheLogIsRefusedWithoutBlocking)
{
    ScratchFolder scratch;
    const std::filesystem::path files = scratch.path() / "f.files";
    std::filesystem::create_directories(files / "logs");
    const std::filesystem::path fifo = files / "logs" / "project.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const int code = fs::testing::runForkedWithin(20.0, [&] {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        logProjectEvent(files, "info", "x.fifo");
        std::_Exit(syncProjectEventLog(files) ? 3 : 0);
    });
    EXPECT_EQ(code, 0) << "-2: blocked on the FIFO";

    // With a reader waiting the open would succeed: the type check refuses.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    testing::internal::CaptureStderr();
    logProjectEvent(files, "info", "x.fifo.read");
    const std::string err = testing::internal::GetCapturedStderr();
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "the line went into the FIFO";
    ::close(reader);
    EXPECT_EQ(err.rfind("project_event_log_refused reason=\"not_regular_file: ", 0), 0u) << err;
    EXPECT_NE(err.find("project_event_log_fallback "), std::string::npos) << err;
}

} // namespace
} // namespace kestrivan::store
