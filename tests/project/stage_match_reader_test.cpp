#include "matching_test_support.h"

#include "project/project_store/stage_match_reader.h"

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using store::StageMatchReader;
using store::StageMatchReadStats;

// Two "fine" packs (pairs (0,1),(1,2) and (0,2)) and one "basic" pack in a
// files folder; the bundle lists them in that order.
class StageMatchReaderTest : public ::testing::Test {
public:
    void SetUp() override
    {
        folder_ = std::make_unique<TempFolder>();
        const auto save = [&](std::vector<store::StageMatches> stages) {
            store::SaveMatchBundleInput input;
            input.stages = std::move(stages);
            input.algorithm = "hamming";
            input.algorithmVersion = "1";
            std::error_code ec;
            const auto saved = store::MatchStore(folder_->path()).saveMatchBundleAssets(input, ec);
            EXPECT_FALSE(saved.asset.id.empty()) << ec.message();
            return saved.bundle;
        };
        bundle_ = save({{"fine", {matchPair(0, 1, 4), matchPair(1, 2, 2)}}});
        bundle_.matchPacks.push_back(save({{"fine", {matchPair(0, 2, 7)}}}).matchPacks.at(0));
        bundle_.matchPacks.push_back(save({{"basic", {matchPair(0, 1, 1)}}}).matchPacks.at(0));
    }

    sfs::path packPath(std::size_t index) const { return folder_->path() / bundle_.matchPacks.at(index).path; }

    bool visit(const std::string& stage, std::vector<domain::MatchPair>& seen,
               const std::function<bool(const domain::MatchPair&)>& hook = {},
               const std::function<bool()>& canceled = {})
    {
        return StageMatchReader::visitVerifiedPairs(
            bundle_, stage, domain::AssetLocationKind::ProjectFiles, store::AssetReadContext(folder_->path()),
            [&](domain::MatchPair&& pair) {
                seen.push_back(pair);
                return hook ? hook(seen.back()) : true;
            },
            stats_, ec_, canceled);
    }

    std::unique_ptr<TempFolder> folder_;
    domain::MatchBundle bundle_;
    StageMatchReadStats stats_;
    std::error_code ec_;
};

TEST_F(StageMatchReaderTest, DeliversEveryPairOfTheStageAfterProvingEachPackTwice)
{
    std::vector<domain::MatchPair> seen;
    ASSERT_TRUE(visit("fine", seen)) << ec_.message();
    EXPECT_FALSE(ec_);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].imageOrdinalB, 1u);
    EXPECT_EQ(seen[1].imageOrdinalA, 1u);
    EXPECT_EQ(seen[2].imageOrdinalB, 2u);
    EXPECT_EQ(seen[2].indicesB.at(6), 106u);
    EXPECT_EQ(stats_.packs, 2u);
    EXPECT_EQ(stats_.pairs, 3u);
    EXPECT_EQ(stats_.matches, 13u);
    EXPECT_EQ(stats_.matchBytes, 104u);
    EXPECT_EQ(stats_.peakPairMatches, 7u);
    EXPECT_EQ(stats_.hashedBytes, 2 * (bundle_.matchPacks[0].sizeBytes + bundle_.matchPacks[1].sizeBytes));
    EXPECT_EQ(stats_.currentPack, packPath(1));
}

TEST_F(StageMatchReaderTest, RefusedPacksAndRequests)
{
    struct Case {
        const char* name;
        std::string stage;
        void (*spoil)(StageMatchReaderTest&);
        std::errc error;
        std::size_t deliveredPairs;
    };
    const Case cases[] = {
        {"unknown stage", "Fine", [](StageMatchReaderTest&) {}, std::errc::invalid_argument, 0},
        {"no pack of the stage", "coarse", [](StageMatchReaderTest&) {}, std::errc::no_such_file_or_directory, 0},
        {"recorded size 0", "fine", [](StageMatchReaderTest& t) { t.bundle_.matchPacks[0].sizeBytes = 0; },
         std::errc::value_too_large, 0},
        {"recorded size above the shard limit", "fine",
         [](StageMatchReaderTest& t) { t.bundle_.matchPacks[0].sizeBytes = store::kMaximumPhysicalShardBytes + 1; },
         std::errc::value_too_large, 0},
        {"digest of 63 characters", "fine",
         [](StageMatchReaderTest& t) { t.bundle_.matchPacks[0].sha256.pop_back(); }, std::errc::bad_message, 0},
        {"path leaves the folder", "fine",
         [](StageMatchReaderTest& t) { t.bundle_.matchPacks[0].path = "../m.pack"; }, std::errc::invalid_argument,
         0},
        {"extra bytes after the recorded size", "fine",
         [](StageMatchReaderTest& t) {
             std::ofstream(t.packPath(0), std::ios::app | std::ios::binary) << "x";
             t.bundle_.matchPacks[0].sizeBytes = sfs::file_size(t.packPath(0)) - 1;
         },
         std::errc::bad_message, 0},
        {"content differs from the digest", "fine",
         [](StageMatchReaderTest& t) { MatchingProjectFixture::flipFirstByte(t.packPath(1)); },
         std::errc::bad_message, 2},
        {"pair count differs from the index", "fine",
         [](StageMatchReaderTest& t) { t.bundle_.matchPacks[1].pairCount = 2; }, std::errc::bad_message, 2},
        {"same pair in two packs of the stage", "fine",
         [](StageMatchReaderTest& t) {
             auto again = t.bundle_.matchPacks[0];
             t.bundle_.matchPacks.push_back(again);
         },
         std::errc::bad_message, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.spoil(*this);
        std::vector<domain::MatchPair> seen;
        EXPECT_FALSE(visit(c.stage, seen));
        EXPECT_EQ(ec_, c.error) << ec_.message();
        EXPECT_EQ(seen.size(), c.deliveredPairs);
        EXPECT_EQ(stats_.pairs, c.deliveredPairs);
    }
}

TEST_F(StageMatchReaderTest, PackChangedAfterItsPairsWereDeliveredFailsTheSecondPass)
{
    std::vector<domain::MatchPair> seen;
    EXPECT_FALSE(visit("fine", seen, [&](const domain::MatchPair&) {
        if (seen.size() == 3) {
            MatchingProjectFixture::flipFirstByte(packPath(0));
        }
        return true;
    }));
    EXPECT_EQ(ec_, std::errc::bad_message);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(stats_.packs, 2u);
    EXPECT_EQ(stats_.currentPack, packPath(0));
}

TEST_F(StageMatchReaderTest, VisitorOrCallerStopsTheWalkAsCanceled)
{
    std::vector<domain::MatchPair> seen;
    EXPECT_FALSE(visit("fine", seen, [](const domain::MatchPair&) { return false; }));
    EXPECT_EQ(ec_, std::errc::operation_canceled);
    EXPECT_EQ(stats_.pairs, 1u);
    EXPECT_EQ(stats_.packs, 0u);

    for (const int polls : {0, 1, 5}) {
        SCOPED_TRACE(polls);
        seen.clear();
        int asked = 0;
        EXPECT_FALSE(visit("fine", seen, {}, [&] { return asked++ >= polls; }));
        EXPECT_EQ(ec_, std::errc::operation_canceled);
        EXPECT_LT(seen.size(), 3u);
    }
}

} // namespace
