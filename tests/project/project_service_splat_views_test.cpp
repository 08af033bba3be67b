#include "reads_test_support.h"

#include "project/project_format/documents/splat_meta_xml.h"
#include "project/project_format/packs/gaussian_splat_pack.h"
#include "project/project_store/splat_meta_reads.h"
#include "project/project_store/splat_store.h"

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::ProjectSplatView;

class SplatViewsTest : public ReadsFixture {
protected:
    void SetUp() override
    {
        ReadsFixture::SetUp();
        openProject();
    }

    std::string bytesOf(const std::vector<std::uint8_t>& bytes)
    {
        return std::string(bytes.begin(), bytes.end());
    }

    // A splat of `count` Gaussians written by hand under "assets/s": its
    // pack, optionally a deleted mask, and a meta document whose history is
    // `history` (empty for a meta written before histories were kept).
    domain::AssetRef putSplat(const std::string& id, std::uint32_t count, std::vector<domain::SplatImpact> history,
                              const std::vector<std::uint8_t>* deleted = nullptr)
    {
        const std::vector<std::uint8_t> ply(32, static_cast<std::uint8_t>(count));
        const auto pack =
            putFile(id + ".pack", "x", "assets/s/" + id + ".qdgauss", bytesOf(format::encodeGaussianSplatPack(ply, count, 0)));
        domain::SplatMeta meta;
        meta.id = id;
        meta.name = "Meta " + id;
        meta.sourceAlignmentId = "alignment_1";
        meta.algorithm = "trainer";
        meta.gaussianCount = count;
        meta.history = std::move(history);
        meta.gaussians = {pack.path, 1, pack.sha256};
        if (deleted != nullptr) {
            const auto mask = putFile(id + ".mask", "x", "assets/s/" + id + ".qdmask",
                                      bytesOf(format::writeSplatDeletedMaskPack(*deleted)));
            meta.deletedMask = {mask.path, 1, mask.sha256};
        }
        return putFile(id + ".meta", "splat-meta", "assets/s/" + id + "_meta.xml", format::writeSplatMetaXml(meta));
    }

    // Adds the splats to the root in this order, `active` the active one.
    void commitSplats(const std::vector<std::pair<domain::AssetRef, std::string>>& splats, const std::string& active)
    {
        auto next = service_->root();
        for (const auto& [ref, displayName] : splats) {
            service::upsertAssetRef(next, ref);
            const auto id = ref.id.substr(0, ref.id.size() - 5);
            next.splats.push_back({id, ref.id, displayName, {}});
        }
        next.activeSplatId = active;
        std::error_code ec;
        ASSERT_TRUE(service_->commitMutation(next, "test_setup", "test_setup", ec, nullptr)) << ec.message();
    }
};

TEST_F(SplatViewsTest, ViewsCarryAbsolutePathsNamesAndTheActiveFlag)
{
    const domain::SplatImpact trained{"imported", "2024-01-02T03:04:05Z", 4, {{"algorithm", "trainer"}}};
    const std::vector<std::uint8_t> deleted{0, 1, 0, 1};
    commitSplats({{putSplat("a", 4, {trained}, &deleted), "Shown"}, {putSplat("b", 2, {trained}), ""}}, "b");

    std::error_code ec = std::make_error_code(std::errc::io_error);
    const auto views = service_->listSplats(ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].meta.id, "a");
    EXPECT_EQ(views[0].meta.name, "Shown"); // the root's display name wins
    EXPECT_FALSE(views[0].meta.active);
    EXPECT_EQ(views[0].gaussianPackPath, filesDir() / "assets/s/a.qdgauss");
    EXPECT_EQ(views[0].deletedMaskPath, filesDir() / "assets/s/a.qdmask");
    EXPECT_TRUE(views[0].editLogPath.empty());
    EXPECT_EQ(views[0].meta.history, std::vector<domain::SplatImpact>{trained});
    EXPECT_EQ(views[1].meta.name, "Meta b"); // an empty display name keeps the document's
    EXPECT_TRUE(views[1].meta.active);
    EXPECT_TRUE(views[1].deletedMaskPath.empty());
    EXPECT_EQ(service_->readSplatCatalog(ec).size(), 2u);

    EXPECT_EQ(service_->readSplatDeletedRows("a", ec), deleted);
    EXPECT_EQ(service_->readSplatDeletedRows("b", ec), std::vector<std::uint8_t>(2, 0));
    EXPECT_FALSE(ec);
}

TEST_F(SplatViewsTest, MetaWithoutHistoryGetsOneLegacyEntryWithoutRewritingTheDocument)
{
    const auto ref = putSplat("old", 5, {});
    commitSplats({{ref, ""}}, "");
    const auto document = readText(filesDir() / ref.path);

    const auto legacyEntry = [&](std::string& timestamp, std::string& source) {
        std::error_code ec;
        const auto view = service_->readSplatMetaWithMigration("old", ec);
        ASSERT_TRUE(view) << ec.message();
        ASSERT_EQ(view->meta.history.size(), 1u);
        const auto& impact = view->meta.history[0];
        EXPECT_EQ(impact.kind, "legacy_import");
        EXPECT_EQ(impact.gaussianCountAfter, 5u);
        ASSERT_EQ(impact.parameters.size(), 2u);
        EXPECT_EQ(impact.parameters[0], (domain::SplatImpactParameter{"migration.source", "splat-meta-v1"}));
        EXPECT_EQ(impact.parameters[1].key, "migration.timestamp");
        timestamp = impact.timestampUtc;
        source = impact.parameters[1].value;
    };
    std::string timestamp;
    std::string source;
    legacyEntry(timestamp, source);
    EXPECT_EQ(timestamp, service_->root().savedUtc);
    EXPECT_EQ(source, "root_saved_utc");

    // Every commit stamps a saved time; a root read from a document without
    // one is stood in for by clearing it in memory.
    const_cast<domain::RootManifest&>(service_->root()).savedUtc.clear();
    legacyEntry(timestamp, source);
    EXPECT_EQ(timestamp, "1970-01-01T00:00:00Z");
    EXPECT_EQ(source, "unavailable_epoch_fallback");
    EXPECT_EQ(readText(filesDir() / ref.path), document);
}

TEST_F(SplatViewsTest, ReadFailuresCarryTheirCodes)
{
    const domain::SplatImpact trained{"imported", "2024-01-02T03:04:05Z", 3, {}};
    const std::vector<std::uint8_t> shortMask{0, 1};
    commitSplats({{putSplat("good", 3, {trained}), ""},
                  {putSplat("nopack", 3, {trained}), ""},
                  {putSplat("badmask", 3, {trained}, &shortMask), ""},
                  {putFile("garbled.meta", "splat-meta", "assets/s/garbled.xml", "<not a splat/>"), ""}},
                 "");
    sfs::remove(filesDir() / "assets/s/nopack.qdgauss");
    auto next = service_->root();
    next.splats.push_back({"orphan", "orphan.meta", "", {}});
    std::error_code ec;
    ASSERT_TRUE(service_->commitMutation(next, "test_setup", "test_setup", ec, nullptr));

    const struct {
        const char* id;
        std::errc code;
    } cases[] = {
        {"missing", std::errc::no_such_file_or_directory},
        {"orphan", std::errc::invalid_argument},    // its meta reference is not in the root
        {"nopack", std::errc::no_such_file_or_directory},
        {"garbled", std::errc::invalid_argument},   // a document that does not parse is an error, not nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_FALSE(service_->readSplatMetaWithMigration(c.id, ec));
        EXPECT_EQ(ec, c.code);
    }
    // The store itself reports the unparsable document.
    ec.clear();
    EXPECT_FALSE(store::loadSplatMeta(service_->root(), "garbled", filesDir(), ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);

    EXPECT_TRUE(service_->readSplatDeletedRows("badmask", ec).empty());
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_TRUE(service_->readSplatDeletedRows("good", ec).size() == 3 && !ec);

    // One unreadable splat empties the whole list.
    EXPECT_TRUE(service_->listSplats(ec).empty());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

    service_->closeProject(true);
    EXPECT_FALSE(service_->readSplatMetaWithMigration("good", ec));
    EXPECT_EQ(ec, std::errc::invalid_seek);
    EXPECT_TRUE(service_->listSplats(ec).empty());
    EXPECT_FALSE(ec);
}

TEST_F(SplatViewsTest, ImportedSplatsInTheWorkingSessionResolveThere)
{
    service_ = std::make_unique<service::ProjectService>(paths(true));
    std::error_code ec;
    ASSERT_TRUE(service_->createProject(kvx("session"), "Session", ec)) << ec.message();
    ASSERT_TRUE(service_->workingSession().has_value());
    EXPECT_TRUE(service_->listSplats(ec).empty());
    EXPECT_FALSE(ec);

    store::SaveSplatInput input;
    input.id = "trained";
    input.name = "Trained";
    input.sourceAlignmentId = "alignment_1";
    input.gaussianCount = 3;
    input.active = true;
    input.gaussianPackPath = base() / "trained.qdgauss";
    const std::vector<std::uint8_t> ply(16, 3);
    const auto bytes = format::encodeGaussianSplatPack(ply, 3, 0);
    std::ofstream(input.gaussianPackPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(service_->importSplat(input, ec)) << ec.message();

    const auto views = service_->listSplats(ec);
    ASSERT_EQ(views.size(), 1u) << ec.message();
    EXPECT_TRUE(views[0].meta.active);
    EXPECT_TRUE(service::isPathWithin(views[0].gaussianPackPath, service_->workingSession()->sessionDir));
    EXPECT_TRUE(sfs::is_regular_file(views[0].gaussianPackPath));
    EXPECT_EQ(views[0].meta.history.front().kind, "imported");

    // Through the files folder alone the working-session meta does not
    // resolve.
    EXPECT_FALSE(store::loadSplatMeta(service_->root(), "trained", service_->filesDir(), ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
}

} // namespace
