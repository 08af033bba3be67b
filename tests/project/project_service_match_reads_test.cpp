#include "matching_test_support.h"

#include "project/project_format/documents/match_bundle_xml.h"
#include "project/project_fs/sha256.h"

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using domain::MatchPairSummary;

class MatchReadsTest : public MatchingProjectFixture {
protected:
    // Makes `bundle` the current one, its document written by hand.
    void commitBundle(const domain::MatchBundle& bundle, const std::string& name)
    {
        const auto text = format::writeMatchBundleXml(bundle);
        const auto relative = sfs::path("assets/m") / name;
        std::ofstream(filesDir() / relative, std::ios::binary) << text;
        domain::AssetRef ref;
        ref.id = "matches.current";
        ref.kind = "match-bundle";
        ref.path = relative;
        ref.formatVersion = 1;
        ref.sizeBytes = text.size();
        ref.sha256 = fs::Sha256::hash(text.data(), text.size());
        auto next = service_->root();
        service::upsertAssetRef(next, ref);
        std::error_code ec;
        ASSERT_TRUE(service_->commitMutation(next, "test_setup", "test_setup", ec, nullptr)) << ec.message();
    }

    // The fixture's bundle saved again from these stage records.
    domain::MatchBundle savedBundle(std::vector<store::StageMatches> stages)
    {
        store::SaveMatchBundleInput input;
        input.stages = std::move(stages);
        input.algorithm = "hamming";
        input.algorithmVersion = "2";
        input.settingsHash = "s";
        input.inputFingerprint = "i";
        std::error_code ec;
        const auto saved = store::MatchStore(filesDir()).saveMatchBundleAssets(input, ec);
        EXPECT_FALSE(saved.asset.id.empty()) << ec.message();
        return saved.bundle;
    }

    std::string lastFail(const std::string& event, const std::string& key) const
    {
        const auto lines = eventLines(filesDir(), event);
        return lines.empty() ? std::string() : fieldValue(lines.back(), key).value_or("");
    }
};

TEST_F(MatchReadsTest, BundleReadReturnsTheCurrentBundleAndClearsAStaleCode)
{
    std::error_code ec = std::make_error_code(std::errc::io_error);
    const auto bundle = service_->readMatchBundle(ec);
    ASSERT_TRUE(bundle.has_value()) << ec.message();
    EXPECT_FALSE(ec);
    EXPECT_EQ(*bundle, bundle_);
    const auto success = eventLines(filesDir(), "service.read_match_bundle.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "bundle_id"), bundle_.id);

    auto next = service_->root();
    std::erase_if(next.assets, [](const domain::AssetRef& ref) { return ref.id == "matches.current"; });
    ASSERT_TRUE(service_->commitMutation(next, "test_setup", "test_setup", ec, nullptr));
    EXPECT_FALSE(service_->readMatchBundle(ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_EQ(lastFail("service.read_match_bundle.fail", "reason"), "load_match_bundle");
    EXPECT_TRUE(service_->readMatchSummaries("fine", ec).empty());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_EQ(lastFail("service.read_match_summaries.fail", "reason"), "load_match_bundle");

    service_->closeProject(true);
    EXPECT_FALSE(service_->readMatchBundle(ec));
    EXPECT_EQ(ec, std::errc::invalid_seek);
    EXPECT_TRUE(service_->readMatchSummaries("fine", ec).empty());
    EXPECT_EQ(ec, std::errc::invalid_seek);
}

TEST_F(MatchReadsTest, SummariesAreSortedByOrdinalsWhateverThePackOrder)
{
    std::error_code ec;
    const std::vector<MatchPairSummary> fine{{0, 1, 4}, {0, 2, 1}, {1, 2, 6}};
    EXPECT_EQ(service_->readMatchSummaries("fine", ec), fine);
    EXPECT_FALSE(ec);
    const auto success = eventLines(filesDir(), "service.read_match_summaries.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "stage"), "fine");
    EXPECT_EQ(fieldValue(success[0], "pair_count"), "3");
    EXPECT_EQ(fieldValue(success[0], "total_match_count"), "11");

    commitBundle(savedBundle({{"coarse", {matchPair(2, 5, 3), matchPair(4, 6, 1)}},
                              {"coarse", {matchPair(0, 9, 2), matchPair(3, 4, 7)}}}),
                 "two_packs.xml");
    const std::vector<MatchPairSummary> coarse{{0, 9, 2}, {2, 5, 3}, {3, 4, 7}, {4, 6, 1}};
    EXPECT_EQ(service_->readMatchSummaries("coarse", ec), coarse);
    EXPECT_FALSE(ec);
}

TEST_F(MatchReadsTest, UnusableStagesAreInvalidPacksNotEmptyStages)
{
    auto shortIndex = bundle_;
    for (auto& pack : shortIndex.matchPacks) {
        if (pack.stage == "fine") {
            pack.pairCount += 1;
        }
    }
    const struct {
        const char* name;
        std::function<void()> prepare;
        const char* stage;
    } cases[] = {
        {"stage without packs", [] {}, "coarse"},
        {"pair count disagrees with the pack", [&] { commitBundle(shortIndex, "short.xml"); }, "fine"},
        {"one pair in two packs",
         [&] { commitBundle(savedBundle({{"fine", {matchPair(3, 7, 1)}}, {"fine", {matchPair(3, 7, 2)}}}), "dup.xml"); },
         "fine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        std::error_code ec;
        EXPECT_TRUE(service_->readMatchSummaries(c.stage, ec).empty());
        EXPECT_EQ(ec, std::errc::io_error);
        EXPECT_EQ(lastFail("service.read_match_summaries.fail", "reason"), "invalid_pack");
        EXPECT_EQ(lastFail("service.read_match_summaries.fail", "stage"), c.stage);
    }
}

} // namespace
