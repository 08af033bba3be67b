#include "project/project_service/append_line_to_file.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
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
