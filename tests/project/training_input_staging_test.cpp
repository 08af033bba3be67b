#include "project/project_service/training_input_staging.h"

#include "project/project_fs/sha256.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace kestrivan::service {
namespace {

namespace stdfs = std::filesystem;

std::error_code generic(int code) { return {code, std::generic_category()}; }

void writeFile(const stdfs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string readFile(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned modeOf(const stdfs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

std::string patterned(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    }
    return s;
}

class TrainingInputStagingTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (stdfs::temp_directory_path() / "kestrivan_staging_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        files_ = root_ / "project_files";
        session_ = root_ / "session";
        stdfs::create_directories(files_);
        stdfs::create_directories(session_);
    }
    void TearDown() override {
        std::error_code ignored;
        stdfs::remove_all(root_, ignored);
    }

    TrainingInputStagingState makeState() const { return TrainingInputStagingState(store::AssetReadContext(files_, session_)); }

    stdfs::path root_;
    stdfs::path files_;
    stdfs::path session_;
};

TEST_F(TrainingInputStagingTest, FolderIsMadeUnderTheBasePrivateAndRemovedWithTheState) {
    const stdfs::path base = root_ / "staging" / "nested";
    stdfs::path folder;
    {
        auto state = makeState();
        std::error_code ec = generic(EIO);
        ASSERT_TRUE(makeTrainingInputStaging(state, base, ec)) << ec.message();
        EXPECT_FALSE(ec);
        ASSERT_TRUE(state.stagingFolder.has_value());
        folder = *state.stagingFolder;
        EXPECT_EQ(folder.parent_path(), base);
        EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("training_input_-?[0-9]+_[0-9]+")))
            << folder;
        EXPECT_TRUE(stdfs::is_directory(folder));
        EXPECT_EQ(modeOf(folder), 0700U);
        ASSERT_TRUE(state.ownedContext.has_value());
        EXPECT_EQ(state.ownedContext->filesDir, folder / "project");
        ASSERT_TRUE(state.ownedContext->tempSessionDir.has_value());
        EXPECT_EQ(*state.ownedContext->tempSessionDir, folder / "working");

        // A read-only copy inside must not keep the folder from going.
        writeFile(root_ / "src", "data");
        ASSERT_TRUE(copyVerified(root_ / "src", folder / "project" / "a" / "b.bin", "", {}, ec, {}));
    }
    EXPECT_FALSE(stdfs::exists(folder));
    EXPECT_TRUE(stdfs::is_directory(base));
}

TEST_F(TrainingInputStagingTest, EmptyBaseUsesTheSystemTemporaryFolder) {
    const stdfs::path tmp = root_ / "tmp";
    stdfs::create_directories(tmp);
    const char* previous = std::getenv("TMPDIR");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    auto state = makeState();
    std::error_code ec;
    const bool made = makeTrainingInputStaging(state, {}, ec);
    if (previous != nullptr) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ASSERT_TRUE(made) << ec.message();
    EXPECT_EQ(state.stagingFolder->parent_path(), tmp);
}

TEST_F(TrainingInputStagingTest, SameBaseGivesDistinctFolders) {
    auto first = makeState();
    auto second = makeState();
    std::error_code ec;
    ASSERT_TRUE(makeTrainingInputStaging(first, root_ / "base", ec));
    ASSERT_TRUE(makeTrainingInputStaging(second, root_ / "base", ec));
    EXPECT_NE(*first.stagingFolder, *second.stagingFolder);
}

TEST_F(TrainingInputStagingTest, BaseInsideTheProjectOrSessionIsRefusedBeforeAnythingIsMade) {
    struct Case {
        const char* name;
        stdfs::path base;
        bool withSession;
        bool refused;
    };
    stdfs::create_directory_symlink(files_, root_ / "link_to_files");
    const std::vector<Case> cases = {
        {"files folder itself", files_, true, true},
        {"below the files folder", files_ / "x" / "y", true, true},
        {"files folder through dot-dot", root_ / "other" / ".." / "project_files" / "z", true, true},
        {"session folder itself", session_, true, true},
        {"below the session folder", session_ / "s", true, true},
        {"below the session folder without a session", session_ / "s", false, false},
        {"files folder through a symbolic link", root_ / "link_to_files" / "z", true, true},
        {"sibling sharing a name prefix", root_ / "project_files_staging", true, false},
        {"parent of the files folder", root_, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrainingInputStagingState state(c.withSession ? store::AssetReadContext(files_, session_)
                                                      : store::AssetReadContext(files_));
        std::error_code ec;
        const bool existedBefore = stdfs::exists(c.base);
        const bool made = makeTrainingInputStaging(state, c.base, ec);
        EXPECT_EQ(made, !c.refused);
        if (c.refused) {
            EXPECT_EQ(ec, generic(EINVAL));
            EXPECT_FALSE(state.stagingFolder.has_value());
            EXPECT_EQ(stdfs::exists(c.base), existedBefore);
        }
    }
}

TEST_F(TrainingInputStagingTest, BaseThatCannotBeCreatedReportsTheFileSystemError) {
    writeFile(root_ / "plain_file", "x");
    auto state = makeState();
    std::error_code ec;
    EXPECT_FALSE(makeTrainingInputStaging(state, root_ / "plain_file" / "base", ec));
    EXPECT_TRUE(ec);
    EXPECT_FALSE(state.stagingFolder.has_value());
}

class CopyVerifiedTest : public TrainingInputStagingTest {};

TEST_F(CopyVerifiedTest, DigestAndSizeDecideTheOutcome) {
    const std::string content = patterned(2 * 1024 * 1024 + 77);
    const std::string digest = fs::Sha256::hash(content.data(), content.size());
    const std::string emptyDigest = fs::Sha256::hash("", 0);
    std::string upper = digest;
    for (char& ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    struct Case {
        const char* name;
        std::string content;
        std::string expected;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"matching digest", content, digest, true},
        {"no digest to check", content, "", true},
        {"empty file, digest of no bytes", "", emptyDigest, true},
        {"empty file, no digest", "", "", true},
        {"empty file, another digest", "", digest, false},
        {"uppercase digest", content, upper, false},
        {"other content's digest", content, emptyDigest, false},
        {"digest one character short", content, digest.substr(1), false},
        {"digest with a trailing character", content, digest + "0", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path source = root_ / ("src" + std::to_string(n));
        const stdfs::path destination = root_ / "out" / ("dst" + std::to_string(n++));
        writeFile(source, c.content);
        std::error_code ec = generic(EIO);
        EXPECT_EQ(copyVerified(source, destination, c.expected, {}, ec, {}), c.ok);
        if (c.ok) {
            EXPECT_FALSE(ec);
            EXPECT_EQ(readFile(destination), c.content);
            EXPECT_EQ(modeOf(destination), 0400U);
        } else {
            EXPECT_EQ(ec, generic(EBADMSG));
        }
    }
}

TEST_F(CopyVerifiedTest, ChunksAreReportedAtMostOneMebibyteEach) {
    const std::string content = patterned(2 * 1024 * 1024 + 512 * 1024);
    writeFile(root_ / "src", content);
    std::vector<unsigned long> chunks;
    std::error_code ec;
    ASSERT_TRUE(copyVerified(root_ / "src", root_ / "dst", "", {}, ec,
                             [&](unsigned long n) { chunks.push_back(n); }));
    EXPECT_EQ(chunks, (std::vector<unsigned long>{1048576, 1048576, 524288}));
}

TEST_F(CopyVerifiedTest, NeverOverwritesAnExistingDestination) {
    writeFile(root_ / "src", "new");
    struct Case {
        const char* name;
        bool directory;
    };
    for (const Case c : {Case{"file", false}, Case{"folder", true}}) {
        SCOPED_TRACE(c.name);
        const stdfs::path destination = root_ / (std::string("existing_") + c.name);
        if (c.directory) {
            stdfs::create_directory(destination);
        } else {
            writeFile(destination, "old");
        }
        std::error_code ec;
        EXPECT_FALSE(copyVerified(root_ / "src", destination, "", {}, ec, {}));
        EXPECT_EQ(ec, generic(EBADMSG));
        if (!c.directory) {
            EXPECT_EQ(readFile(destination), "old");
        }
    }
}

TEST_F(CopyVerifiedTest, RetryAfterAFailedCopyMeetsItsLeftoverAndTheStateClearsIt) {
    const std::string content = patterned(4096);
    writeFile(root_ / "src", content);
    stdfs::path folder;
    {
        auto state = makeState();
        std::error_code ec;
        ASSERT_TRUE(makeTrainingInputStaging(state, root_ / "base", ec));
        folder = *state.stagingFolder;
        const stdfs::path destination = folder / "project" / "packs" / "points.bin";
        EXPECT_FALSE(copyVerified(root_ / "src", destination, std::string(64, '0'), {}, ec, {}));
        EXPECT_EQ(ec, generic(EBADMSG));
        EXPECT_FALSE(copyVerified(root_ / "src", destination, "", {}, ec, {}));
        EXPECT_EQ(ec, generic(EBADMSG));
    }
    EXPECT_FALSE(stdfs::exists(folder));
}

TEST_F(CopyVerifiedTest, SourceChangingSizeDuringTheCopyFails) {
    // Five bytes short of three chunks: ten appended bytes make the third
    // chunk pass the size taken at the start.
    const std::string content = patterned(3 * 1024 * 1024 - 5);
    struct Case {
        const char* name;
        bool grow;
    };
    for (const Case c : {Case{"grows", true}, Case{"shrinks", false}}) {
        SCOPED_TRACE(c.name);
        const stdfs::path source = root_ / (std::string("src_") + c.name);
        writeFile(source, content);
        std::vector<unsigned long> chunks;
        std::error_code ec;
        const bool ok = copyVerified(source, root_ / (std::string("dst_") + c.name), "", {}, ec,
                                     [&](unsigned long n) {
                                         if (chunks.empty()) {
                                             if (c.grow) {
                                                 std::ofstream(source, std::ios::binary | std::ios::app)
                                                     << std::string(10, 'x');
                                             } else {
                                                 stdfs::resize_file(source, 1024 * 1024 + 100);
                                             }
                                         }
                                         chunks.push_back(n);
                                     });
        EXPECT_FALSE(ok);
        EXPECT_EQ(ec, generic(EBADMSG));
        // Growth is caught at the chunk that passes the size taken first, before
        // it is written; shrinking at the end of the shortened source.
        EXPECT_EQ(chunks.size(), 2U);
    }
}

TEST_F(CopyVerifiedTest, StopBeforeOrDuringTheCopyCancels) {
    writeFile(root_ / "src", patterned(3 * 1024 * 1024));
    std::stop_source early;
    early.request_stop();
    std::error_code ec;
    EXPECT_FALSE(copyVerified(root_ / "src", root_ / "dst_early", "", early.get_token(), ec, {}));
    EXPECT_EQ(ec, generic(ECANCELED));
    EXPECT_FALSE(stdfs::exists(root_ / "dst_early"));

    std::stop_source during;
    int calls = 0;
    EXPECT_FALSE(copyVerified(root_ / "src", root_ / "dst_during", "", during.get_token(), ec, [&](unsigned long) {
        ++calls;
        during.request_stop();
    }));
    EXPECT_EQ(ec, generic(ECANCELED));
    EXPECT_EQ(calls, 1);
}

TEST_F(CopyVerifiedTest, FailuresOfTheSourceOrTheCallbackSurface) {
    std::error_code ec;
    EXPECT_FALSE(copyVerified(root_ / "missing", root_ / "dst_missing", "", {}, ec, {}));
    EXPECT_EQ(ec, generic(ENOENT));
    EXPECT_FALSE(stdfs::exists(root_ / "dst_missing"));

    writeFile(root_ / "src", "abc");
    EXPECT_THROW(copyVerified(root_ / "src", root_ / "dst_throw", "", {}, ec,
                              [](unsigned long) { throw std::runtime_error("training input peer stopped"); }),
                 std::runtime_error);
}

}  // namespace
}  // namespace kestrivan::service
