#include "matching_test_support.h"

#include "project/project_service/stage_match_pairs_read.h"

#include <stdexcept>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;

class ReadStageMatchPairsTest : public MatchingProjectFixture {
public:
    std::optional<store::StageMatchReadStats> read(const std::string& stage,
                                                   const std::function<void()>& duringRead = {},
                                                   const std::function<bool()>& canceled = {})
    {
        pairs_.clear();
        return service::readStageMatchPairs(
            *service_, stage,
            [&](domain::MatchPair&& pair) {
                pairs_.push_back(std::move(pair));
                if (duringRead && pairs_.size() == 3) {
                    duringRead();
                }
                return true;
            },
            ec_, canceled);
    }

    std::string failReason() const
    {
        const auto fails = eventLines(filesDir(), "service.read_stage_match_pairs.fail");
        EXPECT_EQ(fails.size(), 1u);
        return fails.empty() ? std::string() : fieldValue(fails.back(), "reason").value_or("");
    }

    std::vector<domain::MatchPair> pairs_;
    std::error_code ec_;
};

TEST_F(ReadStageMatchPairsTest, DeliversTheStageUnderAClosingFence)
{
    const auto stats = read("fine");
    ASSERT_TRUE(stats) << ec_.message();
    EXPECT_FALSE(ec_);
    ASSERT_EQ(pairs_.size(), 3u);
    EXPECT_EQ(stats->pairs, 3u);
    EXPECT_EQ(stats->matches, 11u);

    const auto start = eventLines(filesDir(), "service.read_stage_match_pairs.start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(fieldValue(start[0], "policy"), "pinned_once_per_shard_complete_closing_fence");
    EXPECT_EQ(fieldValue(start[0], "callback_order"), "shard_index_provisional");
    EXPECT_EQ(fieldValue(start[0], "maximum_shard_bytes"), "33554432");
    const auto success = eventLines(filesDir(), "service.read_stage_match_pairs.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "stage"), "fine");
    EXPECT_EQ(fieldValue(success[0], "verified_shards"), "1");
    EXPECT_EQ(fieldValue(success[0], "pairs"), "3");
    EXPECT_EQ(fieldValue(success[0], "matches"), "11");
    EXPECT_EQ(fieldValue(success[0], "payload_bytes"), "88");
    EXPECT_EQ(fieldValue(success[0], "peak_pair_rows"), "6");
    EXPECT_EQ(fieldValue(success[0], "descriptor_loads"), "1");
    EXPECT_EQ(fieldValue(success[0], "source_fence"), "complete");
    EXPECT_LT(success[0].find("stage="), success[0].find("verified_shards="));
}

TEST_F(ReadStageMatchPairsTest, BadRequestsAreRefusedWithoutAnEvent)
{
    for (const std::string stage : {"Fine", "", "dense"}) {
        EXPECT_FALSE(read(stage));
        EXPECT_EQ(ec_, std::errc::invalid_argument);
    }
    EXPECT_FALSE(service::readStageMatchPairs(*service_, "fine", {}, ec_, {}));
    EXPECT_EQ(ec_, std::errc::invalid_argument);
    service_->closeProject(false);
    EXPECT_FALSE(read("fine"));
    EXPECT_EQ(ec_, std::errc::invalid_argument);
    EXPECT_EQ(readText(filesDir() / "logs" / "project.log").find("read_stage_match_pairs"), std::string::npos);
}

struct ChangeDuringReadCase {
    const char* name;
    void (*change)(ReadStageMatchPairsTest&);
    const char* reason;
};

const ChangeDuringReadCase kChangeDuringReadCases[] = {
    {"bundle_document_replaced_on_disk",
     [](ReadStageMatchPairsTest& t) { ReadStageMatchPairsTest::flipFirstByte(t.pathOf("matches.current")); },
     "descriptor_integrity_after"},
    {"media_catalogue_replaced_on_disk",
     [](ReadStageMatchPairsTest& t) { ReadStageMatchPairsTest::flipFirstByte(t.pathOf("media.catalog.current")); },
     "descriptor_integrity_after"},
    {"another_operation_committed", [](ReadStageMatchPairsTest& t) { t.commitOtherChange(); },
     "root_session_or_context_changed"},
};

class ReadStageMatchPairsChangeTest : public ReadStageMatchPairsTest,
                                      public ::testing::WithParamInterface<ChangeDuringReadCase> {};

TEST_P(ReadStageMatchPairsChangeTest, ChangesDuringTheReadMakeEveryPairProvisional)
{
    EXPECT_FALSE(read("fine", [&] { GetParam().change(*this); }));
    EXPECT_EQ(ec_, std::errc::bad_message);
    EXPECT_EQ(failReason(), GetParam().reason);
    const auto fails = eventLines(filesDir(), "service.read_stage_match_pairs.fail");
    ASSERT_FALSE(fails.empty());
    EXPECT_EQ(fieldValue(fails.back(), "provisional_pairs"), "3");
    EXPECT_EQ(fieldValue(fails.back(), "publication"), "none");
    EXPECT_NE(fieldValue(fails.back(), "pack_path").value_or("").find("assets/m/"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Changes, ReadStageMatchPairsChangeTest, ::testing::ValuesIn(kChangeDuringReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadStageMatchPairsTest, PinnedRowsThatCannotBeProvenFailBeforeReading)
{
    struct Case {
        const char* name;
        void (*spoil)(domain::RootManifest&);
        const char* reason;
    };
    const Case cases[] = {
        {"no match bundle",
         [](domain::RootManifest& r) { service::removeAssetRefsById(r.assets, "matches.current"); },
         "missing_pinned_descriptors"},
        {"no media catalogue",
         [](domain::RootManifest& r) { service::removeAssetRefsById(r.assets, "media.catalog.current"); },
         "missing_pinned_descriptors"},
        {"zero size", [](domain::RootManifest& r) { service::findAssetRefById(r, "matches.current")->sizeBytes = 0; },
         "descriptor_integrity_before"},
        {"digest of 63 characters",
         [](domain::RootManifest& r) { service::findAssetRefById(r, "media.catalog.current")->sha256.pop_back(); },
         "descriptor_integrity_before"},
        {"digest in upper case",
         [](domain::RootManifest& r) {
             auto& sha = service::findAssetRefById(r, "matches.current")->sha256;
             for (auto& ch : sha) {
                 ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             }
         },
         "descriptor_integrity_before"},
    };
    const auto original = service_->root();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spoiled = original;
        c.spoil(spoiled);
        std::error_code ec;
        ASSERT_TRUE(service_->commitMutation(spoiled, "spoil", "spoil", ec, nullptr));
        std::error_code cleanup;
        sfs::remove(filesDir() / "logs" / "project.log", cleanup);
        EXPECT_FALSE(read("fine"));
        EXPECT_EQ(ec_, std::errc::bad_message);
        EXPECT_EQ(failReason(), c.reason);
        EXPECT_TRUE(pairs_.empty());
        EXPECT_EQ(eventLines(filesDir(), "service.read_stage_match_pairs.start").size(),
                  std::string(c.reason) == "missing_pinned_descriptors" ? 0u : 1u);
    }
}

TEST_F(ReadStageMatchPairsTest, CancellationInsideTheReadAndAfterTheFence)
{
    int polls = 0;
    ASSERT_TRUE(read("fine", {}, [&] {
        ++polls;
        return false;
    }));

    struct Case {
        const char* name;
        int cancelAtPoll;
        const char* reason;
    };
    const Case cases[] = {
        {"during the shard walk", polls / 2, "stage_source_or_callback"},
        {"after the closing fence", polls, "canceled_after_fence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code cleanup;
        sfs::remove(filesDir() / "logs" / "project.log", cleanup);
        int asked = 0;
        EXPECT_FALSE(read("fine", {}, [&] { return ++asked >= c.cancelAtPoll; }));
        EXPECT_EQ(ec_, std::errc::operation_canceled);
        EXPECT_EQ(failReason(), c.reason);
    }
}

TEST_F(ReadStageMatchPairsTest, ExceptionOfTheVisitorIsLoggedAndRethrown)
{
    EXPECT_THROW(service::readStageMatchPairs(
                     *service_, "basic", [](domain::MatchPair&&) -> bool { throw std::runtime_error("visitor"); },
                     ec_, {}),
                 std::runtime_error);
    EXPECT_EQ(failReason(), "callback_or_runtime_exception");
    EXPECT_EQ(ec_, std::errc::bad_message);
}

} // namespace
