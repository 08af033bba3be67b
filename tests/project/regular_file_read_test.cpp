#include "project/project_fs/regular_file_read.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "project/project_fs/sha256.h"

namespace kestrivan::fs {
namespace {

namespace stdfs = std::filesystem;

class RegularFileReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (stdfs::temp_directory_path() / "kestrivan-regular-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        std::error_code ec;
        stdfs::remove_all(dir_, ec);
    }
    stdfs::path write(const std::string& name, const std::string& bytes) {
        const stdfs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    stdfs::path dir_;
};

TEST_F(RegularFileReadTest, DigestsMatchTheOneShotHash) {
    std::string large(3 * 65536 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 131 + 7);
    }
    const struct {
        const char* name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"chunk", std::string(65536, 'x'), Sha256::hash(std::string(65536, 'x').data(), 65536)},
        {"large", large, Sha256::hash(large.data(), large.size())},
    };
    for (const auto& c : cases) {
        std::error_code ec = std::make_error_code(std::errc::io_error);
        EXPECT_EQ(sha256OfFile(write(c.name, c.bytes), ec), c.expected) << c.name;
        EXPECT_FALSE(ec) << c.name;
    }
}

TEST_F(RegularFileReadTest, RefusesWhatIsNotARegularFile) {
    std::error_code ec;
    EXPECT_EQ(sha256OfFile(dir_ / "missing", ec), std::nullopt);
    EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));

    EXPECT_EQ(sha256OfFile(dir_, ec), std::nullopt);
    EXPECT_EQ(ec, std::make_error_code(std::errc::is_a_directory));

    stdfs::create_symlink(write("target", "abc"), dir_ / "link");
    EXPECT_EQ(sha256OfFile(dir_ / "link", ec), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A FIFO opened for reading waits for a writer; the refusal must come
// without waiting. Run in a child so a regression shows as a failure, not a
// hung test run.
TEST_F(RegularFileReadTest, FifoIsRefusedWithoutBlocking) {
    const stdfs::path fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);
        std::error_code ec;
        const bool refused = !sha256OfFile(fifo, ec) && ec == std::make_error_code(std::errc::invalid_argument);
        const int fd = openRegularFileForReading(fifo, ec);
        _exit(refused && fd < 0 && ec == std::make_error_code(std::errc::invalid_argument) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child was killed (blocked on the FIFO?)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A capped read refuses by the file's size before it allocates or reads: a
// 2 GiB sparse file fails at once with EFBIG; a file at the cap reads whole.
TEST_F(RegularFileReadTest, CappedReadRefusesLargerFilesBeforeReading) {
    const stdfs::path sparse = write("sparse", "x");
    stdfs::resize_file(sparse, 2ULL * 1024 * 1024 * 1024);
    std::error_code ec;
    EXPECT_EQ(readRegularFile(sparse, ec, 1024 * 1024), std::nullopt);
    EXPECT_EQ(ec, std::make_error_code(std::errc::file_too_large));

    const std::string bytes(100000, 'b');
    const stdfs::path exact = write("exact", bytes);
    EXPECT_EQ(readRegularFile(exact, ec, bytes.size()), bytes);
    EXPECT_FALSE(ec);
    EXPECT_EQ(readRegularFile(exact, ec, bytes.size() - 1), std::nullopt);
    EXPECT_EQ(ec, std::make_error_code(std::errc::file_too_large));
}

TEST_F(RegularFileReadTest, OpenGivesAReadableDescriptor) {
    std::error_code ec = std::make_error_code(std::errc::io_error);
    const int fd = openRegularFileForReading(write("f", "hello"), ec);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(ec);
    char buffer[8] = {};
    EXPECT_EQ(::read(fd, buffer, sizeof(buffer)), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    ::close(fd);
}

}  // namespace
}  // namespace kestrivan::fs
