#include "project/project_service/append_line_to_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using kestrivan::service::appendLineToFile;

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::error_code appendText(const std::filesystem::path& path, const std::string& text)
{
    return appendLineToFile(path, text.size(), text.data());
}

class AppendLineToFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string templ = (std::filesystem::temp_directory_path() / "append-line-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        folder = templ;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    std::filesystem::path folder;
};

TEST_F(AppendLineToFileTest, AppendsWholeLinesAndCreatesMissingFolders)
{
    const auto path = folder / "project" / "logs" / "processing.log";
    EXPECT_FALSE(appendText(path, "first"));
    EXPECT_FALSE(appendText(path, "second\n"));
    EXPECT_FALSE(appendText(path, "\n"));
    EXPECT_FALSE(appendText(path, std::string("bin\0ary\r", 8)));
    EXPECT_EQ(readFile(path), std::string("first\nsecond\n\nbin\0ary\r\n", 23));
}

TEST_F(AppendLineToFileTest, InvalidArgumentsWriteNothing)
{
    const auto path = folder / "sub" / "a.log";
    const std::error_code einval(EINVAL, std::generic_category());
    EXPECT_EQ(appendLineToFile({}, 3, "abc"), einval);
    EXPECT_EQ(appendLineToFile(path, 0, "abc"), einval);
    EXPECT_FALSE(std::filesystem::exists(folder / "sub"));
}

TEST_F(AppendLineToFileTest, ReportsTheSystemError)
{
    std::ofstream(folder / "plain-file") << "x";
    struct Case {
        const char* name;
        std::filesystem::path path;
        int expectedErrno;
    };
    const Case cases[] = {
        {"parent is a file", folder / "plain-file" / "logs" / "a.log", ENOTDIR},
        {"target is a folder", folder, EISDIR},
        {"device is full at flush", "/dev/full", ENOSPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::error_code ec = appendText(c.path, "line");
        EXPECT_EQ(ec.category(), std::generic_category());
        EXPECT_EQ(ec.value(), c.expectedErrno) << ec.message();
    }
}

// What sits at the log's name or on its way decides nothing outside the
// log: a FIFO is refused without waiting for a reader, a link at the name is
// not followed, and with the files folder as anchor a linked folder is not
// walked out of the project.
TEST_F(AppendLineToFileTest, NeverBlocksOnAFifoNorFollowsLinksOutOfTheProject)
{
    const auto outside = folder / "outside";
    std::filesystem::create_directories(outside);
    const auto files = folder / "project_files";
    std::filesystem::create_directories(files / "logs");

    const auto fifo = files / "logs" / "processing.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto pending = std::async(std::launch::async, [&] { return appendText(fifo, "line"); });
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Release the blocked writer so the test ends.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ADD_FAILURE() << "append blocked on a FIFO";
        pending.wait();
        ::close(reader);
    } else {
        EXPECT_EQ(pending.get().value(), ENXIO); // no reader
    }
    {
        // With a reader the open succeeds, and the type check refuses it.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        EXPECT_EQ(appendText(fifo, "line").value(), EINVAL);
        char byte = 0;
        EXPECT_LE(::read(reader, &byte, 1), 0);
        ::close(reader);
    }
    std::filesystem::remove(fifo);

    std::filesystem::create_symlink(outside / "target.log", fifo);
    EXPECT_EQ(appendText(fifo, "line").value(), ELOOP);
    EXPECT_FALSE(std::filesystem::exists(outside / "target.log"));
    std::filesystem::remove(fifo);

    std::filesystem::remove(files / "logs");
    std::filesystem::create_directory_symlink(outside, files / "logs");
    const std::string line = "line";
    EXPECT_TRUE(appendLineToFile(files / "logs" / "processing.log", line.size(), line.data(), files));
    EXPECT_FALSE(std::filesystem::exists(outside / "processing.log"));

    // A real folder beneath the anchor is created and written as before.
    std::filesystem::remove(files / "logs");
    EXPECT_FALSE(appendLineToFile(files / "logs" / "processing.log", line.size(), line.data(), files));
    EXPECT_EQ(readFile(files / "logs" / "processing.log"), "line\n");
}

TEST_F(AppendLineToFileTest, ConcurrentAppendsStayWhole)
{
    const auto path = folder / "shared.log";
    constexpr int kThreads = 6;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&path, t] {
            for (int i = 0; i < kLines; ++i) {
                // Larger than a stdio buffer, so an unserialised append would tear.
                const std::string line = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(9000, 'x');
                EXPECT_FALSE(appendText(path, line));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::multiset<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.insert(line);
    }
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            expected.insert(std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(9000, 'x'));
        }
    }
    EXPECT_EQ(lines.size(), expected.size());
    EXPECT_TRUE(std::equal(lines.begin(), lines.end(), expected.begin(), expected.end()));
}

} // namespace
