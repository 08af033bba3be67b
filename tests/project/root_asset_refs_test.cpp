#include "project_service_test_support.h"

#include "project/project_fs/sha256.h"
#include "project/project_service/root_asset_refs.h"

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::DependentProductScope;

domain::AssetRef ref(const std::string& id, const std::string& kind, const std::string& path = "assets/x.xml")
{
    domain::AssetRef asset;
    asset.id = id;
    asset.kind = kind;
    asset.path = path;
    return asset;
}

std::vector<std::string> ids(const domain::RootManifest& root)
{
    std::vector<std::string> result;
    for (const auto& asset : root.assets) {
        result.push_back(asset.id);
    }
    return result;
}

TEST(RootAssetRefsTest, LookupsReplacementsAndRemovalsFollowListOrder)
{
    domain::RootManifest root;
    root.assets = {ref("a", "one", "first.xml"), ref("b", "two"), ref("a", "three", "second.xml")};

    ASSERT_NE(service::findAssetRefById(root, "a"), nullptr);
    EXPECT_EQ(service::findAssetRefById(root, "a")->kind, "one");
    EXPECT_EQ(service::findAssetRefById(root, "A"), nullptr);

    service::upsertAssetRef(root, ref("a", "replaced"));
    EXPECT_EQ(root.assets[0].kind, "replaced");
    EXPECT_EQ(root.assets[2].kind, "three");
    service::upsertAssetRef(root, ref("c", "new"));
    EXPECT_EQ(ids(root), (std::vector<std::string>{"a", "b", "a", "c"}));

    service::removeAssetRefsById(root.assets, "a");
    EXPECT_EQ(ids(root), (std::vector<std::string>{"b", "c"}));
}

// A root with every product: inputs, features, matches, an alignment with
// point deletions, two depth-map sets, a point cloud and a splat.
domain::RootManifest fullRoot()
{
    domain::RootManifest root;
    root.assets = {ref("media.catalog.current", "media-catalog"),
                   ref("camera.catalog.current", "camera-catalog"),
                   ref("annotations.current", "marker-shape-catalog"),
                   ref("feature.set.current", "feature-set"),
                   ref("matches.current", "match-bundle"),
                   ref("alignment.current", "alignment"),
                   ref("alignment.point-deletions.1", "alignment-point-deletions"),
                   ref("d1.descriptor", "depth-maps"),
                   ref("d2.descriptor", "depth-maps"),
                   ref("stray.depth", "depth-maps"),
                   ref("p1.descriptor", "point-cloud"),
                   ref("s1.meta", "splat-meta")};
    root.depthMaps = {{"d1", "d1.descriptor"}, {"d2", "d2.descriptor"}};
    root.pointClouds = {{"p1", "p1.descriptor", {}}, {"p2", "missing.descriptor", {}}};
    root.activePointCloudId = "p1";
    root.splats = {{"s1", "s1.meta", "Scene", {}}};
    root.activeSplatId = "s1";
    return root;
}

TEST(RootAssetRefsTest, ClearDependentProductRefsDropsWhatEachScopeReaches)
{
    const std::vector<std::string> inputs{"media.catalog.current", "camera.catalog.current", "annotations.current"};
    struct Case {
        DependentProductScope scope;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases{
        {DependentProductScope::FeaturesAndLater, inputs},
        {DependentProductScope::AlignmentAndLater,
         {"media.catalog.current", "camera.catalog.current", "annotations.current", "feature.set.current",
          "matches.current"}},
        {DependentProductScope::DenseProductsOnly,
         {"media.catalog.current", "camera.catalog.current", "annotations.current", "feature.set.current",
          "matches.current", "alignment.current", "alignment.point-deletions.1"}},
        // Any other value resets as much as the widest scope.
        {static_cast<DependentProductScope>(7), inputs},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(static_cast<int>(testCase.scope));
        auto root = fullRoot();
        const auto before = root.assets.size();
        service::DependentProductReset reset;
        service::clearDependentProductRefs(reset, root, testCase.scope);
        EXPECT_EQ(ids(root), testCase.kept);
        EXPECT_EQ(reset.removedAssetRefs, before - testCase.kept.size());
        EXPECT_EQ(reset.removedDepthMapSets, 2u);
        EXPECT_EQ(reset.removedPointClouds, 2u); // the one without a reference counts too
        EXPECT_EQ(reset.removedSplats, 1u);
        EXPECT_TRUE(root.depthMaps.empty());
        EXPECT_TRUE(root.pointClouds.empty());
        EXPECT_TRUE(root.splats.empty());
        EXPECT_TRUE(root.activePointCloudId.empty());
        EXPECT_TRUE(root.activeSplatId.empty());
    }
}

TEST(RootAssetRefsTest, DepthMapReferencesWithoutDenseRecordsSurvive)
{
    for (const auto scope : {DependentProductScope::FeaturesAndLater, DependentProductScope::DenseProductsOnly}) {
        domain::RootManifest root;
        root.assets = {ref("stray.depth", "depth-maps"), ref("s.meta", "splat-meta")};
        root.activePointCloudId = "kept";
        root.splats = {{"s", "s.meta", "", {}}};
        service::DependentProductReset reset;
        service::clearDependentProductRefs(reset, root, scope);
        EXPECT_EQ(ids(root), (std::vector<std::string>{"stray.depth"}));
        EXPECT_EQ(root.activePointCloudId, "kept");
        EXPECT_EQ(reset.removedAssetRefs, 1u);
        EXPECT_EQ(reset.removedSplats, 1u);
    }
}

TEST(RootAssetRefsTest, RootDescriptorSha256FollowsTheDocumentText)
{
    auto root = fullRoot();
    const auto digest = service::rootDescriptorSha256(root);
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(service::rootDescriptorSha256(fullRoot()), digest);
    root.projectName = "changed";
    EXPECT_NE(service::rootDescriptorSha256(root), digest);
}

TEST(RootAssetRefsTest, VerifyFileSizeAndSha256)
{
    TempFolder folder;
    const auto path = folder.path() / "file.bin";
    const std::string content = "exact bytes";
    std::ofstream(path, std::ios::binary) << content;
    domain::AssetRef good;
    good.sizeBytes = content.size();
    good.sha256 = fs::Sha256::hash(content.data(), content.size());

    struct Case {
        const char* name;
        std::function<void(domain::AssetRef&, sfs::path&)> change;
        bool expected;
    };
    const std::vector<Case> cases{
        {"matching", [](domain::AssetRef&, sfs::path&) {}, true},
        {"hash_63", [](domain::AssetRef& r, sfs::path&) { r.sha256.pop_back(); }, false},
        {"hash_65", [](domain::AssetRef& r, sfs::path&) { r.sha256 += "0"; }, false},
        {"upper_case", [](domain::AssetRef& r, sfs::path&) { for (auto& c : r.sha256) c = static_cast<char>(std::toupper(c)); }, false},
        {"size", [](domain::AssetRef& r, sfs::path&) { ++r.sizeBytes; }, false},
        {"missing", [](domain::AssetRef&, sfs::path& p) { p += ".missing"; }, false},
        {"folder", [](domain::AssetRef& r, sfs::path& p) { p = p.parent_path(); r.sizeBytes = 4096; }, false},
        {"one_byte_differs", [&](domain::AssetRef& r, sfs::path&) {
             std::string other = content;
             other[3] ^= 1;
             r.sha256 = fs::Sha256::hash(other.data(), other.size());
         }, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto asset = good;
        auto target = path;
        testCase.change(asset, target);
        EXPECT_EQ(service::verifyFileSizeAndSha256(target, asset), testCase.expected);
    }
}

class ProductSummaryTest : public ServiceFixture {};

TEST_F(ProductSummaryTest, RolesAndDependentProductsComeFromTheWorkingRoot)
{
    service::ProjectService service(paths());
    std::error_code ec;
    ASSERT_TRUE(service.createProject(kvx(), "Site", ec)) << ec.message();
    auto next = service.root();
    next.assets = {ref("media.catalog.current", "media-catalog-masks"), ref("matches.current", "match-bundle"),
                   ref("alignment.current", "alignment"), ref("d1.descriptor", "depth-maps"),
                   ref("d2.descriptor", "depth-maps")};
    next.depthMaps = {{"d1", "d1.descriptor"}, {"d2", "d2.descriptor"}};
    next.pointClouds = {{"p1", "p1.descriptor", {}}};
    next.splats = {{"s1", "s1.meta", "", {}}, {"s2", "s2.meta", "Garden", {}}};
    ASSERT_TRUE(service.commitMutation(next, "products", "products", ec, nullptr)) << ec.message();
    ASSERT_TRUE(service.workingSession());

    const auto roles = service.summarizeProductRoles();
    EXPECT_TRUE(roles.hasMediaCatalog);
    EXPECT_FALSE(roles.hasFeatureSet);
    EXPECT_TRUE(roles.hasMatchBundle);
    EXPECT_TRUE(roles.hasAlignment);
    EXPECT_TRUE(roles.hasDepthMaps);
    EXPECT_TRUE(roles.hasPointClouds);
    EXPECT_TRUE(roles.hasSplats);

    using Entry = std::pair<int, std::string>;
    const auto entries = [&](std::int32_t scope) {
        std::vector<Entry> result;
        const auto list = service.listDependentProducts(scope);
        EXPECT_EQ(list.scope, scope);
        for (const auto& entry : list.entries) {
            result.emplace_back(entry.kind, entry.label);
        }
        return result;
    };
    const std::vector<Entry> dense{{3, "Depth Maps \xE2\x80\x94 d1"},
                                   {3, "Depth Maps \xE2\x80\x94 d2"},
                                   {4, "Point Cloud \xE2\x80\x94 p1"},
                                   {5, "3DGS \xE2\x80\x94 s1"},
                                   {5, "3DGS \xE2\x80\x94 Garden"}};
    auto scope0 = std::vector<Entry>{{1, "Matches"}, {2, "Alignment"}};
    scope0.insert(scope0.end(), dense.begin(), dense.end());
    auto scope1 = std::vector<Entry>{{2, "Alignment"}};
    scope1.insert(scope1.end(), dense.begin(), dense.end());
    EXPECT_EQ(entries(0), scope0);
    EXPECT_EQ(entries(1), scope1);
    EXPECT_EQ(entries(2), dense);
    EXPECT_EQ(entries(9), dense);
    EXPECT_EQ(service.listDependentProducts(5).entries[4].id, "s2");
}

} // namespace
