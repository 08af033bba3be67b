#include "gui/global_log.h"

#include "gui_test_support.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using kestrivan::gui::defaultGlobalLogPath;
using kestrivan::gui::GlobalLogWriter;
using kestrivan::gui::isGlobalLogWriteInProgress;
using kestrivan::gui::loadGlobalLogSettings;
using kestrivan::gui::saveGlobalLogSettings;

constexpr std::int64_t kMb = 1048576;

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// `count` lines of exactly `width` bytes each (line feed included).
std::string numberedLines(int count, int width)
{
    std::string text;
    text.reserve(static_cast<std::size_t>(count) * width);
    for (int i = 0; i < count; ++i) {
        std::string line = "line " + std::to_string(i) + " ";
        line.resize(static_cast<std::size_t>(width) - 1, '.');
        text += line;
        text += '\n';
    }
    return text;
}

class GlobalLogWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = kestrivan::test::testHome() /
                 ("global-log-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        logPath = folder / "logs" / "global.log";
        clearSettings();
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        clearSettings();
    }
    static void clearSettings()
    {
        QSettings settings;
        settings.remove(QStringLiteral("paths"));
        settings.sync();
    }

    GlobalLogWriter writerWithLimit(std::int32_t maxSizeMb) const
    {
        GlobalLogWriter writer;
        writer.path = logPath;
        writer.maxSizeMb = maxSizeMb;
        return writer;
    }

    std::filesystem::path folder;
    std::filesystem::path logPath;
};

TEST_F(GlobalLogWriterTest, AppendsOneRewordedLinePerEntry)
{
    const GlobalLogWriter writer = writerWithLimit(100);
    EXPECT_TRUE(writer.append(QStringLiteral("first"))); // creates the missing folder
    EXPECT_TRUE(writer.append(QStringLiteral("second\n")));
    EXPECT_TRUE(writer.append(QStringLiteral("using SIFT features")));
    EXPECT_TRUE(writer.append(QStringLiteral("\n")));
    EXPECT_TRUE(writer.append(QStringLiteral("gr\u00fc\u00dfe")));
    EXPECT_EQ(readFile(logPath), "first\nsecond\nusing Image Features features\n\ngr\xc3\xbc\xc3\x9f" "e\n");
    EXPECT_FALSE(isGlobalLogWriteInProgress());
}

TEST_F(GlobalLogWriterTest, SolverLinesCountAsWrittenButAreNotStored)
{
    const GlobalLogWriter writer = writerWithLimit(100);
    for (const char* line : {"CERES solver", "Ceres: iteration 3", "xcErEsx", "ceres"}) {
        EXPECT_TRUE(writer.append(QString::fromUtf8(line))) << line;
    }
    EXPECT_FALSE(std::filesystem::exists(logPath));

    const GlobalLogWriter noLog;
    EXPECT_TRUE(noLog.append(QStringLiteral("ceres"))) << "dropped before the path is looked at";
}

TEST_F(GlobalLogWriterTest, NothingToWriteIsAFailure)
{
    const GlobalLogWriter noLog;
    EXPECT_TRUE(noLog.path.empty());
    EXPECT_FALSE(noLog.append(QStringLiteral("line")));

    const GlobalLogWriter writer = writerWithLimit(100);
    EXPECT_FALSE(writer.append(QString()));
    EXPECT_FALSE(std::filesystem::exists(logPath));
}

TEST_F(GlobalLogWriterTest, UnwritableLocationsFail)
{
    writeFile(folder / "plain-file", "x");
    GlobalLogWriter writer = writerWithLimit(100);
    writer.path = folder / "plain-file" / "logs" / "global.log"; // folder cannot be created
    EXPECT_FALSE(writer.append(QStringLiteral("line")));

    std::filesystem::create_directories(folder / "a-folder");
    writer.path = folder / "a-folder"; // exists, but is no file
    EXPECT_FALSE(writer.append(QStringLiteral("line")));
}

TEST_F(GlobalLogWriterTest, EntryLargerThanTheLimitIsReplacedByANotice)
{
    const GlobalLogWriter writer = writerWithLimit(1);
    std::filesystem::create_directories(logPath.parent_path());
    writeFile(logPath, "old\n");

    EXPECT_TRUE(writer.append(QString(static_cast<qsizetype>(kMb), QLatin1Char('a'))));
    EXPECT_EQ(readFile(logPath), "old\nglobal_log_entry_omitted encoded_size_bytes=1048577 max_size_bytes=1048576 "
                                 "reason=entry_exceeds_limit\n");

    // Exactly the limit is kept, alone in an emptied file.
    const QString exact(static_cast<qsizetype>(kMb - 1), QLatin1Char('b'));
    EXPECT_TRUE(writer.append(exact));
    EXPECT_EQ(readFile(logPath), exact.toStdString() + "\n");
}

TEST_F(GlobalLogWriterTest, GrowsUpToTheLimitThenKeepsTheNewestThreeQuarters)
{
    const GlobalLogWriter writer = writerWithLimit(1);
    std::filesystem::create_directories(logPath.parent_path());
    const std::string lines = numberedLines(10485, 100); // 1,048,500 bytes
    writeFile(logPath, lines);

    // 1,048,500 + 76 = the limit exactly: still a plain append.
    const std::string filler(75, 'f');
    ASSERT_TRUE(writer.append(QString::fromStdString(filler)));
    ASSERT_EQ(std::filesystem::file_size(logPath), static_cast<std::uintmax_t>(kMb));

    // One more byte would cross it: the newest whole lines within
    // 786,432 - 4 bytes stay, then the entry.
    ASSERT_TRUE(writer.append(QStringLiteral("new")));
    const std::string before = lines + filler + "\n";
    std::string expectedTail = before.substr(before.size() - (786432 - 4));
    expectedTail.erase(0, expectedTail.find('\n') + 1);
    EXPECT_EQ(readFile(logPath), expectedTail + "new\n");
    EXPECT_LE(std::filesystem::file_size(logPath), 786432u);
}

TEST_F(GlobalLogWriterTest, TrimKeepsWholeLinesBeforeALargeEntry)
{
    const GlobalLogWriter writer = writerWithLimit(1);
    std::filesystem::create_directories(logPath.parent_path());
    const std::string lines = numberedLines(10000, 100); // 1,000,000 bytes
    writeFile(logPath, lines);

    const std::string entry(99999, 'e'); // 100,000 bytes with its line feed
    ASSERT_TRUE(writer.append(QString::fromStdString(entry)));
    // Budget 686,432 bytes starts at 313,568, inside line 3135; the kept
    // part begins with line 3136.
    EXPECT_EQ(readFile(logPath), lines.substr(313600) + entry + "\n");
}

TEST_F(GlobalLogWriterTest, TrimWithoutAnyLineEndKeepsOnlyTheEntry)
{
    const GlobalLogWriter writer = writerWithLimit(1);
    std::filesystem::create_directories(logPath.parent_path());
    writeFile(logPath, std::string(1000000, 'z'));

    ASSERT_TRUE(writer.append(QString(99999, QLatin1Char('e'))));
    EXPECT_EQ(readFile(logPath), std::string(99999, 'e') + "\n");
}

TEST_F(GlobalLogWriterTest, FailedRewriteKeepsThePreviousFile)
{
    if (kestrivan::test::childRole() != "file-size-limit") {
        const auto child = kestrivan::test::runTestInChild(
            "GlobalLogWriterTest.FailedRewriteKeepsThePreviousFile", "file-size-limit");
        EXPECT_EQ(child.exitCode, 0) << child.output;
        EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
        return;
    }
    const GlobalLogWriter writer = writerWithLimit(1);
    std::filesystem::create_directories(logPath.parent_path());
    const std::string lines = numberedLines(10000, 100);
    writeFile(logPath, lines);

    // No file of this process may grow past 200,000 bytes: the rewrite's
    // temporary file cannot be completed.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    limit.rlim_cur = 200000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

    EXPECT_FALSE(writer.append(QString(99999, QLatin1Char('e'))));
    EXPECT_EQ(readFile(logPath), lines);
    std::size_t filesInFolder = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(logPath.parent_path())) {
        ++filesInFolder;
    }
    EXPECT_EQ(filesInFolder, 1u) << "the temporary file is discarded";
}

TEST_F(GlobalLogWriterTest, CopiesShareOneFileWithoutInterleaving)
{
    const GlobalLogWriter writer = writerWithLimit(100);
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([copy = writer, t] {
            for (int i = 0; i < kLinesPerThread; ++i) {
                const QString line = QStringLiteral("thread=%1 line=%2 ").arg(t).arg(i) + QString(200, QLatin1Char('x'));
                EXPECT_TRUE(copy.append(line));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLinesPerThread; ++i) {
            expected.insert("thread=" + std::to_string(t) + " line=" + std::to_string(i) + " " + std::string(200, 'x'));
        }
    }
    std::ifstream in(logPath);
    std::multiset<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.insert(line);
    }
    // Every line whole and stored once: nothing torn, lost or doubled.
    EXPECT_EQ(lines.size(), expected.size());
    EXPECT_TRUE(std::equal(lines.begin(), lines.end(), expected.begin(), expected.end()));
}

TEST_F(GlobalLogWriterTest, CopiesClampTheLimit)
{
    const GlobalLogWriter fresh;
    EXPECT_EQ(fresh.maxSizeMb, 100);
    const std::pair<std::int32_t, std::int32_t> cases[] = {
        {0, 1}, {-5, 1}, {1, 1}, {100, 100}, {10240, 10240}, {10241, 10240}, {INT32_MIN, 1}, {INT32_MAX, 10240},
    };
    for (const auto& [stored, clamped] : cases) {
        GlobalLogWriter raw;
        raw.path = "/x/global.log";
        raw.maxSizeMb = stored;
        const GlobalLogWriter copied(raw);
        EXPECT_EQ(copied.maxSizeMb, clamped) << stored;
        EXPECT_EQ(copied.path, raw.path);
        GlobalLogWriter assigned;
        assigned = raw;
        EXPECT_EQ(assigned.maxSizeMb, clamped) << stored;
        EXPECT_EQ(assigned.path, raw.path);
    }
}

TEST_F(GlobalLogWriterTest, LoadsSettingsWithDefaultsForBlankOrInvalidValues)
{
    const std::filesystem::path defaultPath =
        kestrivan::test::testHome() / ".local/share/Kestrivan/Kestrivan3DGS/logs/global.log";
    EXPECT_EQ(defaultGlobalLogPath(), defaultPath);

    struct Case {
        const char* name;
        QVariant path; // invalid: key absent
        QVariant size;
        std::filesystem::path expectedPath;
        std::int32_t expectedSize;
    };
    const Case cases[] = {
        {"nothing stored", {}, {}, defaultPath, 100},
        {"both stored", QStringLiteral("/var/k.log"), 250, "/var/k.log", 250},
        {"blank path", QStringLiteral(" \t "), 1, defaultPath, 1},
        {"empty path", QString(""), 10240, defaultPath, 10240},
        {"blanks kept", QStringLiteral(" /var/k.log "), {}, " /var/k.log ", 100},
        {"size 0", {}, 0, defaultPath, 100},
        {"size -5", {}, -5, defaultPath, 100},
        {"size 10241", {}, 10241, defaultPath, 100},
        {"size 20000", {}, 20000, defaultPath, 100},
        {"size not a number", {}, QStringLiteral("large"), defaultPath, 100},
        {"size as text", {}, QStringLiteral("64"), defaultPath, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            QSettings settings;
            settings.remove(QStringLiteral("paths"));
            if (c.path.isValid()) {
                settings.setValue(QStringLiteral("paths/globalLogPath"), c.path);
            }
            if (c.size.isValid()) {
                settings.setValue(QStringLiteral("paths/globalLogMaxSizeMB"), c.size);
            }
        }
        const GlobalLogWriter loaded = loadGlobalLogSettings();
        EXPECT_EQ(loaded.path.string(), c.expectedPath.string());
        EXPECT_EQ(loaded.maxSizeMb, c.expectedSize);
    }
}

TEST_F(GlobalLogWriterTest, SavesSettings)
{
    const GlobalLogWriter noPath;
    EXPECT_FALSE(saveGlobalLogSettings(noPath));
    EXPECT_FALSE(QSettings().contains(QStringLiteral("paths/globalLogMaxSizeMB")));

    GlobalLogWriter writer;
    writer.path = "/var/log/k\xc3\xa4.log";
    writer.maxSizeMb = 20000;
    ASSERT_TRUE(saveGlobalLogSettings(writer));
    QSettings settings;
    EXPECT_EQ(settings.value(QStringLiteral("paths/globalLogPath")).toString(), QStringLiteral("/var/log/k\u00e4.log"));
    EXPECT_EQ(settings.value(QStringLiteral("paths/globalLogMaxSizeMB")).toInt(), 10240);

    const GlobalLogWriter loaded = loadGlobalLogSettings();
    EXPECT_EQ(loaded.path, writer.path);
    EXPECT_EQ(loaded.maxSizeMb, 10240);
}

} // namespace
