#include "matching_test_support.h"

#include "project/project_fs/atomic_file_ops.h"
#include "project/project_service/source_fence.h"
#include "project/project_service/staged_matching_inputs.h"

#include <thread>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::PreparedMatchingInputs;
using service::ProjectReadSnapshot;

TEST(SourceFenceMatchesTest, EveryPinnedPartBreaksTheFence)
{
    ProjectReadSnapshot pinned{{}, store::AssetReadContext("/p/site.files", sfs::path("/t/ws_1")), "/p/site.files",
                               "abcd"};
    pinned.root.projectName = "Site";
    struct Case {
        const char* name;
        void (*change)(ProjectReadSnapshot&);
        bool matches;
    };
    const Case cases[] = {
        {"identical", [](ProjectReadSnapshot&) {}, true},
        {"event-log folder is not pinned", [](ProjectReadSnapshot& s) { s.eventLogFilesDir = "/elsewhere"; }, true},
        {"session id", [](ProjectReadSnapshot& s) { s.sessionId = "abce"; }, false},
        {"files folder", [](ProjectReadSnapshot& s) { s.readContext.filesDir = "/p/other.files"; }, false},
        {"working session ended", [](ProjectReadSnapshot& s) { s.readContext.tempSessionDir.reset(); }, false},
        {"working session folder", [](ProjectReadSnapshot& s) { s.readContext.tempSessionDir = "/t/ws_2"; }, false},
        {"root generation", [](ProjectReadSnapshot& s) { s.root.generation += 1; }, false},
        {"asset row digest",
         [](ProjectReadSnapshot& s) {
             domain::AssetRef ref;
             ref.id = "media.catalog.current";
             ref.path = "assets/i/x.xml";
             s.root.assets.push_back(ref);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto current = pinned;
        c.change(current);
        EXPECT_EQ(service::sourceFenceMatches(pinned, current), c.matches);
        EXPECT_EQ(service::sourceFenceMatches(current, pinned), c.matches);
    }

    // A root the document writer refuses never matches, not even itself.
    auto invalid = pinned;
    invalid.root.pointClouds.push_back({"pc", "pc.descriptor", {"series", "", ""}});
    EXPECT_FALSE(service::sourceFenceMatches(invalid, invalid));
}

class VerifyStagedClosureTest : public MatchingProjectFixture {
public:
    // What a staging would hand out over the current project: the borrowed
    // catalogue and, when given, one file written through the journal.
    PreparedMatchingInputs pin()
    {
        const auto snapshot = service_->captureReadSnapshot();
        EXPECT_TRUE(snapshot);
        PreparedMatchingInputs prepared{*snapshot, *snapshot, {}, {}, {}, {}, std::nullopt, std::nullopt};
        prepared.closureRoot.formatVersion = 7;
        for (const auto& asset : snapshot->root.assets) {
            if (asset.id == "media.catalog.current") {
                prepared.closureRoot.assets.push_back(asset);
            }
        }
        return prepared;
    }

    store::AssetClosureEntry writeStagedFile(const std::string& name, const std::string& bytes)
    {
        const auto target = service_->workingSession()->sessionDir / "assets" / "n" / name;
        const auto written = fs::writeDurable(target, bytes.data(), bytes.size());
        EXPECT_FALSE(written.path.empty());
        store::AssetClosureEntry entry;
        entry.location = domain::AssetLocationKind::TempWorkingSession;
        entry.path = sfs::path("assets") / "n" / name;
        entry.expectedSize = written.sizeBytes;
        entry.expectedSha256 = written.sha256;
        return entry;
    }
};

TEST_F(VerifyStagedClosureTest, IntactInputsPassWithAndWithoutWrittenFiles)
{
    auto journal = taskJournal();
    auto prepared = pin();
    std::error_code ec = std::make_error_code(std::errc::io_error);
    EXPECT_TRUE(service::verifyStagedClosure(*service_, prepared, journal.get(), ec));
    EXPECT_FALSE(ec);

    prepared.receipts.push_back(writeStagedFile("n_a.xml", "<a/>"));
    prepared.receipts.push_back(writeStagedFile("n_b.xml", "<b/>"));
    EXPECT_TRUE(service::verifyStagedClosure(*service_, prepared, journal.get(), ec)) << ec.message();
}

struct SpoiledFileCase {
    const char* name;
    void (*spoil)(VerifyStagedClosureTest&, PreparedMatchingInputs&);
};

const SpoiledFileCase kSpoiledFileCases[] = {
    {"borrowed_mask_edited_in_place",
     [](VerifyStagedClosureTest& t, PreparedMatchingInputs&) { VerifyStagedClosureTest::flipFirstByte(t.maskPath_); }},
    {"borrowed_catalogue_edited_in_place",
     [](VerifyStagedClosureTest& t, PreparedMatchingInputs&) {
         VerifyStagedClosureTest::flipFirstByte(t.pathOf("media.catalog.current"));
     }},
    {"written_file_grew",
     [](VerifyStagedClosureTest& t, PreparedMatchingInputs& p) {
         std::ofstream(t.service_->workingSession()->sessionDir / p.receipts[0].path, std::ios::app) << "x";
     }},
    {"written_file_is_not_a_final_write_of_the_journal",
     [](VerifyStagedClosureTest& t, PreparedMatchingInputs& p) {
         const auto outside = t.service_->workingSession()->sessionDir / "assets" / "n" / "n_outside.xml";
         std::ofstream(outside, std::ios::binary) << "<a/>";
         p.receipts.push_back(p.receipts[0]);
         p.receipts.back().path = "assets/n/n_outside.xml";
     }},
    {"written_entry_with_another_digest",
     [](VerifyStagedClosureTest&, PreparedMatchingInputs& p) { p.receipts[0].expectedSha256 = std::string(64, 'a'); }},
    {"written_entry_leaves_its_folder",
     [](VerifyStagedClosureTest&, PreparedMatchingInputs& p) { p.receipts[0].path = "../escape.xml"; }},
};

class VerifyStagedClosureSpoiledTest : public VerifyStagedClosureTest,
                                       public ::testing::WithParamInterface<SpoiledFileCase> {};

TEST_P(VerifyStagedClosureSpoiledTest, ChangedFilesAreIntegrityFailures)
{
    auto journal = taskJournal();
    auto prepared = pin();
    prepared.receipts.push_back(writeStagedFile("n_a.xml", "<a/>"));
    GetParam().spoil(*this, prepared);
    std::error_code ec;
    EXPECT_FALSE(service::verifyStagedClosure(*service_, prepared, journal.get(), ec));
    EXPECT_EQ(ec, std::errc::bad_message);
}

INSTANTIATE_TEST_SUITE_P(Files, VerifyStagedClosureSpoiledTest, ::testing::ValuesIn(kSpoiledFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VerifyStagedClosureTest, ProjectOrJournalNotAsStagedIsAFenceFailure)
{
    auto journal = taskJournal();
    const auto prepared = pin();
    std::error_code ec;

    EXPECT_FALSE(service::verifyStagedClosure(*service_, prepared, nullptr, ec));
    EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);

    // Another thread's view: the journal is not active there.
    bool otherThread = true;
    std::error_code otherEc;
    std::thread([&] { otherThread = service::verifyStagedClosure(*service_, prepared, journal.get(), otherEc); })
        .join();
    EXPECT_FALSE(otherThread);
    EXPECT_EQ(otherEc, std::errc::resource_unavailable_try_again);

    // A committed change breaks the fence although every file is intact.
    commitOtherChange();
    EXPECT_FALSE(service::verifyStagedClosure(*service_, prepared, journal.get(), ec));
    EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);

    // A published journal can vouch for nothing any more.
    const auto fresh = pin();
    journal->markPublished();
    EXPECT_FALSE(service::verifyStagedClosure(*service_, fresh, journal.get(), ec));
    EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);
    journal.reset();

    auto second = taskJournal();
    EXPECT_TRUE(service::verifyStagedClosure(*service_, fresh, second.get(), ec)) << ec.message();
    service_->closeProject(false);
    EXPECT_FALSE(service::verifyStagedClosure(*service_, fresh, second.get(), ec));
    EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);
}

} // namespace
