#include "reads_test_support.h"

#include "project/project_format/documents/splat_meta_xml.h"
#include "project/project_format/packs/gaussian_splat_pack.h"
#include "project/project_fs/durable_write_faults.h"
#include "project/project_store/recovery_state.h"
#include "project/project_store/splat_store.h"

#include <cerrno>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;

struct InjectorScope {
    explicit InjectorScope(fs::DurableWriteFaultInjector injector)
    {
        fs::setThreadDurableWriteFaultInjector(std::move(injector));
    }
    ~InjectorScope() { fs::setThreadDurableWriteFaultInjector({}); }
};

std::size_t filesUnder(const sfs::path& folder)
{
    if (!sfs::exists(folder)) {
        return 0;
    }
    return static_cast<std::size_t>(std::distance(sfs::directory_iterator(folder), sfs::directory_iterator()));
}

class SplatImportTest : public ReadsFixture {
protected:
    sfs::path writePack(const std::string& name, std::uint32_t count)
    {
        const std::vector<std::uint8_t> ply(64, static_cast<std::uint8_t>(count));
        const auto bytes = format::encodeGaussianSplatPack(ply, count, 0);
        const auto path = base() / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    store::SaveSplatInput request(const std::string& id, const std::string& name, bool active)
    {
        store::SaveSplatInput input;
        input.id = id;
        input.name = name;
        input.sourceAlignmentId = "alignment_1";
        input.gaussianCount = 3;
        input.active = active;
        input.gaussianPackPath = writePack(id + ".qdgauss", 3);
        input.algorithm = "trainer";
        input.algorithmVersion = "1";
        input.settingsHash = "abc";
        return input;
    }

    // A catalogue with grid "g1" (moments m0, m1), and a root that already
    // holds a member of "other_series" on a grid "g0" the catalogue no longer
    // has.
    void putTemporalCatalog()
    {
        domain::MediaCatalog catalog = photoCatalog({});
        addGridImages(catalog, captureGrid("g1", {"m0", "m1"}, {"c0"}));
        commitRefs({putMediaCatalog(catalog)});
        auto next = service_->root();
        next.splats.push_back({"old", "old.meta", "Old", {"other_series", "g0", "m0"}});
        std::error_code ec;
        ASSERT_TRUE(service_->commitMutation(next, "test_setup", "test_setup", ec, nullptr)) << ec.message();
    }

    store::SaveSplatInput temporalRequest(const std::string& id, const std::string& series, const std::string& grid,
                                          const std::string& moment)
    {
        auto input = request(id, "Splat " + id, false);
        input.temporalSeries = series;
        input.temporalGrid = grid;
        input.timeMoment = moment;
        return input;
    }
};

TEST_F(SplatImportTest, StandaloneImportCommitsAnUnresolvedRecoveryStateAndReplacesBySameId)
{
    openProject();
    std::error_code ec;
    ASSERT_TRUE(service_->importSplat(request("splat_a", "First", false), ec)) << ec.message();
    EXPECT_EQ(ec.value(), 0);
    ASSERT_EQ(service_->root().splats.size(), 1U);
    EXPECT_TRUE(service_->root().activeSplatId.empty());
    const auto* ref = service::findAssetRefById(service_->root(), "splat_a.meta");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->kind, "splat-meta");
    EXPECT_EQ(ref->location, domain::AssetLocationKind::ProjectFiles);
    EXPECT_TRUE(service::verifyFileSizeAndSha256(filesDir() / ref->path, *ref));
    auto success = events("service.mutation.import_splat.success").back();
    EXPECT_EQ(fieldValue(success, "splat_replaced"), "false");
    EXPECT_EQ(fieldValue(success, "asset_replaced"), "false");

    std::error_code stateError;
    const auto state = store::loadRecoveryState(filesDir(), service_->sessionId(), stateError);
    ASSERT_TRUE(state.has_value()) << stateError.message();
    EXPECT_EQ(state->state, format::RecoveryResolution::Unresolved);
    EXPECT_TRUE(sfs::exists(filesDir() / state->latestRecoveryRoot));

    ASSERT_TRUE(service_->importSplat(request("splat_a", "Renamed", true), ec)) << ec.message();
    ASSERT_EQ(service_->root().splats.size(), 1U);
    EXPECT_EQ(service_->root().splats[0].displayName, "Renamed");
    EXPECT_EQ(service_->root().activeSplatId, "splat_a");
    success = events("service.mutation.import_splat.success").back();
    EXPECT_EQ(fieldValue(success, "splat_replaced"), "true");
    EXPECT_EQ(fieldValue(success, "asset_replaced"), "true");
    EXPECT_EQ(fieldValue(success, "active_splat_id"), "splat_a");
    EXPECT_TRUE(service_->isDirty());
}

// A splat name that ends like the root's next attribute (` metaAsset=`)
// once cost the splat its meta document after a save and reopen.
TEST_F(SplatImportTest, NameEndingLikeAnAttributeKeepsTheMetaDocumentAcrossSaveAndReopen)
{
    openProject();
    std::error_code ec;
    ASSERT_TRUE(service_->importSplat(request("splat_a", "Scan metaAsset=", true), ec)) << ec.message();
    ASSERT_TRUE(service_->saveProject(ec)) << ec.message();
    service_->closeProject(false);

    service::ProjectService reopened(paths());
    ASSERT_TRUE(reopened.openProject(kvx(), ec)) << ec.message();
    ASSERT_EQ(reopened.root().splats.size(), 1U);
    const auto& splat = reopened.root().splats[0];
    EXPECT_EQ(splat.displayName, "Scan metaAsset=");
    EXPECT_EQ(splat.metaAsset, "splat_a.meta");
    const auto* ref = service::findAssetRefById(reopened.root(), splat.metaAsset);
    ASSERT_NE(ref, nullptr);
    const auto meta = format::readSplatMetaXml(readText(filesDir() / ref->path));
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->name, "Scan metaAsset=");
}

TEST_F(SplatImportTest, WithAWorkingSessionTheAssetsAndRootLiveInTheSession)
{
    openProject(true);
    ASSERT_TRUE(service_->workingSession().has_value());
    std::error_code ec;
    ASSERT_TRUE(service_->importSplat(request("splat_w", "Working", true), ec)) << ec.message();
    const auto* ref = service::findAssetRefById(service_->root(), "splat_w.meta");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->location, domain::AssetLocationKind::TempWorkingSession);
    EXPECT_TRUE(sfs::exists(service_->workingSession()->sessionDir / ref->path));
    EXPECT_FALSE(sfs::exists(filesDir() / ref->path));
    EXPECT_EQ(service_->workingSession()->workingRoot, service_->root());
}

TEST_F(SplatImportTest, RefusedRequestsChangeNothing)
{
    openProject();
    std::error_code ec;
    service::ProjectService closed(paths());
    EXPECT_FALSE(closed.importSplat(request("splat_a", "A", false), ec));
    EXPECT_EQ(ec, std::errc::invalid_seek);

    struct Case {
        const char* name;
        store::SaveSplatInput input;
        const char* reason;
    };
    auto noPack = request("splat_b", "B", false);
    noPack.gaussianPackPath.clear();
    auto notAPack = request("splat_c", "C", false);
    std::ofstream(notAPack.gaussianPackPath, std::ios::trunc) << "not a pack";
    const std::vector<Case> cases = {
        {"escaping id", request("../escape", "E", false), "invalid_splat_id"},
        {"empty id", request("", "E", false), "invalid_splat_id"},
        {"missing pack", noPack, "save_splat_assets"},
        {"not a pack", notAPack, "save_splat_assets"},
    };
    const auto before = service_->root();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ec.clear();
        EXPECT_FALSE(service_->importSplat(c.input, ec));
        EXPECT_EQ(ec, std::errc::invalid_argument);
        EXPECT_EQ(fieldValue(events("service.mutation.import_splat.fail").back(), "reason"), c.reason);
        EXPECT_EQ(service_->root(), before);
        EXPECT_EQ(filesUnder(filesDir() / "assets" / "s"), 0U);
    }
}

TEST_F(SplatImportTest, FailedRecoveryRootLeavesTheRootAsItWas)
{
    openProject();
    const auto before = service_->root();
    std::error_code ec;
    {
        InjectorScope scope([](std::string_view step, const sfs::path& path) {
            const auto name = path.filename().string();
            return step == "open" && name.rfind("recovery_session_", 0) == 0 &&
                           name.find("_state") == std::string::npos
                       ? EIO
                       : 0;
        });
        EXPECT_FALSE(service_->importSplat(request("splat_a", "A", true), ec));
    }
    EXPECT_TRUE(ec);
    EXPECT_EQ(fieldValue(events("service.mutation.import_splat.fail").back(), "reason"), "write_recovery_root");
    EXPECT_EQ(service_->root(), before);
}

TEST_F(SplatImportTest, TemporalMembersAreAdmittedOncePerSeriesMomentOnOneGrid)
{
    openProject();
    putTemporalCatalog();
    std::error_code ec;
    ASSERT_TRUE(service_->importSplat(temporalRequest("t0", "series", "g1", "m0"), ec)) << ec.message();
    EXPECT_EQ(service_->root().formatVersion, 7U);
    ASSERT_EQ(service_->root().splats.size(), 2U);
    EXPECT_EQ(service_->root().splats[1].temporal, (domain::TemporalMembership{"series", "g1", "m0"}));
    EXPECT_EQ(events("service.mutation.import_temporal_splat.success").size(), 1U);

    struct Case {
        const char* name;
        store::SaveSplatInput input;
    };
    const std::vector<Case> rejected = {
        {"grid and moment without series", temporalRequest("t1", "", "g1", "m1")},
        {"same series and moment", temporalRequest("t2", "series", "g1", "m0")},
        {"other grid in the series", temporalRequest("t3", "other_series", "g1", "m1")},
        {"moment not in the grid", temporalRequest("t4", "series", "g1", "m7")},
        {"id already used", temporalRequest("t0", "series", "g1", "m1")},
    };
    const auto assetsBefore = filesUnder(filesDir() / "assets" / "s");
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.name);
        ec.clear();
        EXPECT_FALSE(service_->importSplat(c.input, ec));
        EXPECT_EQ(ec, std::errc::invalid_argument);
        const auto fail = events("service.mutation.import_splat.fail").back();
        EXPECT_EQ(fieldValue(fail, "reason"), "invalid_or_duplicate_temporal_member");
        EXPECT_EQ(fieldValue(fail, "asset_staging_started"), "false");
        EXPECT_EQ(service_->root().splats.size(), 2U);
        EXPECT_EQ(filesUnder(filesDir() / "assets" / "s"), assetsBefore);
    }

    ASSERT_TRUE(service_->importSplat(temporalRequest("t5", "series", "g1", "m1"), ec)) << ec.message();
    EXPECT_EQ(service_->root().splats.size(), 3U);
}

} // namespace
