#include "project_service_test_support.h"

#include "project/project_fs/asset_write_journal.h"
#include "project/project_fs/project_event_log.h"
#include "project/project_fs/sha256.h"

#include <algorithm>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::ProjectService;

void writeFile(const sfs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

class ProjectServiceJournalCleanupTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        service_ = std::make_unique<ProjectService>(paths());
        std::error_code ec;
        ASSERT_TRUE(service_->createProject(kvx(), "Site", ec)) << ec.message();
        assets_ = filesDir() / "assets" / "matches";
        sfs::create_directories(assets_);
    }

    // Runs an unpublished matching task that created `removable` files and
    // `stuck` entries the journal cannot remove (non-empty folders where it
    // recorded files); returns the stuck paths in creation order.
    std::vector<sfs::path> runFailedMatchingTask(int removable, int stuck)
    {
        std::vector<sfs::path> stuckPaths;
        fs::AssetWriteJournal journal({assets_}, service_->matchingCleanupFailureCallback(),
                                      service_->matchingCleanupSummaryCallback());
        for (int i = 0; i < removable; ++i) {
            const auto path = assets_ / ("pack_" + std::to_string(i) + ".bin");
            fs::AssetWriteJournal::registerNewTaskAsset(path);
            writeFile(path, "pack");
        }
        for (int i = 0; i < stuck; ++i) {
            const auto path = assets_ / ("stuck_" + std::to_string(i));
            fs::AssetWriteJournal::registerNewTaskAsset(path);
            sfs::create_directories(path / "inside");
            stuckPaths.push_back(path);
        }
        return stuckPaths;
    }

    sfs::path projectEventLogPathFor() const { return filesDir() / "logs" / "project.log"; }

    std::unique_ptr<ProjectService> service_;
    sfs::path assets_;
};

TEST_F(ProjectServiceJournalCleanupTest, MatchingCleanupReportsEachStuckFileThenTheCounts)
{
    struct Case {
        int removable;
        int stuck;
    };
    const Case cases[] = {{3, 0}, {0, 0}, {1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.removable << " removable, " << c.stuck << " stuck");
        sfs::remove(projectEventLogPathFor());
        sfs::remove_all(assets_);
        sfs::create_directories(assets_);

        const auto stuck = runFailedMatchingTask(c.removable, c.stuck);

        const auto lines = splitLines(readText(projectEventLogPathFor()));
        std::vector<std::string> failures;
        std::size_t finishedAt = lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(" event=\"service.matching.cleanup.fail\"") != std::string::npos) {
                EXPECT_LT(i, finishedAt) << "failure after the finished event";
                failures.push_back(lines[i]);
            } else if (lines[i].find(" event=\"service.matching.cleanup.finished\"") != std::string::npos) {
                EXPECT_EQ(finishedAt, lines.size()) << "more than one finished event";
                finishedAt = i;
            }
        }
        ASSERT_LT(finishedAt, lines.size());
        const auto& finished = lines[finishedAt];
        EXPECT_EQ(fieldValue(finished, "level"), "info");
        EXPECT_EQ(fieldValue(finished, "removed_files"), std::to_string(c.removable));
        EXPECT_EQ(fieldValue(finished, "failed_files"), std::to_string(c.stuck));
        EXPECT_EQ(fieldValue(finished, "prior_assets_preserved"), "true");
        const auto seconds = fieldValue(finished, "elapsed_seconds").value_or("");
        ASSERT_NE(seconds.find('.'), std::string::npos);
        EXPECT_EQ(seconds.size() - seconds.find('.'), 7u) << seconds;
        EXPECT_LT(finished.find("removed_files="), finished.find("failed_files="));
        EXPECT_LT(finished.find("failed_files="), finished.find("elapsed_seconds="));
        EXPECT_LT(finished.find("elapsed_seconds="), finished.find("prior_assets_preserved="));

        ASSERT_EQ(failures.size(), stuck.size());
        std::vector<std::string> reported;
        for (const auto& line : failures) {
            EXPECT_EQ(fieldValue(line, "level"), "error");
            EXPECT_EQ(fieldValue(line, "error"), std::make_error_code(std::errc::directory_not_empty).message());
            EXPECT_LT(line.find(" path="), line.find(" error="));
            reported.push_back(fieldValue(line, "path").value_or(""));
        }
        std::vector<std::string> expected;
        for (const auto& path : stuck) {
            expected.push_back(store::formatEventPathField(path));
        }
        std::sort(reported.begin(), reported.end());
        EXPECT_EQ(reported, expected);
        for (int i = 0; i < c.removable; ++i) {
            EXPECT_FALSE(sfs::exists(assets_ / ("pack_" + std::to_string(i) + ".bin")));
        }
    }
}

TEST_F(ProjectServiceJournalCleanupTest, VideoExtractionRollbackFailureLogsUnderItsOwnFilesFolder)
{
    const auto framesFolder = filesDir() / "assets" / "v";
    sfs::create_directories(framesFolder);
    const auto stuck = framesFolder / "frame_0001.jpg";
    auto callback = service::makeVideoExtractionCleanupFailureCallback(filesDir());
    {
        fs::AssetWriteJournal journal({framesFolder}, std::move(callback));
        fs::AssetWriteJournal::registerNewTaskAsset(stuck);
        sfs::create_directories(stuck / "inside");
        // The project closes before the cleanup; the callback still knows
        // where its project's log is.
        service_->closeProject(false);
    }
    const auto lines = eventLines(filesDir(), "service.video_extraction.rollback.fail");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(fieldValue(lines[0], "level"), "warn");
    EXPECT_EQ(fieldValue(lines[0], "path"), store::formatEventPathField(stuck));
    EXPECT_EQ(fieldValue(lines[0], "error"), std::make_error_code(std::errc::directory_not_empty).message());
}

TEST(MeasureFileSha256Test, MeasuresSizeAndDigestOrFailsWithIoError)
{
    TempFolder temp;
    std::string large(65536 * 2 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 31 + 7);
    }
    struct Case {
        const char* name;
        std::optional<std::string> bytes; // nullopt: no file at all
    };
    const Case cases[] = {
        {"empty", std::string()},
        {"short", std::string("abc")},
        {"several chunks", large},
        {"missing", std::nullopt},
        {"a folder", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = temp.path() / c.name;
        if (c.bytes) {
            writeFile(path, *c.bytes);
        } else if (std::string(c.name) == "a folder") {
            sfs::create_directory(path);
        }
        service::MeasuredFileSha256 result{99, "stale"};
        auto ec = std::make_error_code(std::errc::interrupted);
        service::measureFileSha256(result, ec, path);
        if (c.bytes) {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(result.sizeBytes, c.bytes->size());
            EXPECT_EQ(result.sha256, fs::Sha256::hash(c.bytes->data(), c.bytes->size()));
        } else {
            EXPECT_EQ(ec, std::errc::io_error);
            EXPECT_EQ(result.sizeBytes, 0u);
            EXPECT_TRUE(result.sha256.empty());
        }
    }
}

TEST(FindNonLowercaseHexTest, StopsAtTheFirstCharacterOutsideLowercaseHex)
{
    struct Case {
        std::string text;
        std::size_t stop;
    };
    const std::string digest = fs::Sha256::hash("", 0);
    const Case cases[] = {
        {digest, digest.size()},
        {"", 0},
        {"E3B0C442", 0},
        {"e3b0C442", 4},
        {"0123456789abcdefg", 16},
        {"ab cd", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const char* first = c.text.data();
        EXPECT_EQ(service::findNonLowercaseHex(first, first + c.text.size()) - first,
                  static_cast<std::ptrdiff_t>(c.stop));
    }
}

} // namespace
