#include "project/project_format/saved_root_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrivan::store {
namespace {

using domain::AssetLocationKind;
using domain::AssetRef;
using domain::RootManifest;

AssetRef ref(std::string id, std::string path, AssetLocationKind location = AssetLocationKind::ProjectFiles) {
    AssetRef r;
    r.id = std::move(id);
    r.kind = "media-catalog";
    r.path = std::move(path);
    r.location = location;
    return r;
}

std::vector<std::string> codesAndIds(const std::vector<AssetRefViolation>& violations) {
    std::vector<std::string> out;
    for (const AssetRefViolation& v : violations) {
        out.push_back(v.code + " " + v.assetId);
    }
    return out;
}

TEST(SavedRootChecks, CleanRootsPass) {
    RootManifest empty;
    EXPECT_TRUE(validateSavedRootHasNoTempAssets(empty).empty());
    EXPECT_TRUE(validateAssetLocationKinds(empty).empty());
    EXPECT_TRUE(validateAssetRefsSafe(empty).empty());

    RootManifest clean;
    clean.assets = {ref("a1", "assets/a.xml"), ref("a2", "./assets//b.bin")};
    EXPECT_TRUE(validateSavedRootHasNoTempAssets(clean).empty());
    EXPECT_TRUE(validateAssetLocationKinds(clean).empty());
    EXPECT_TRUE(validateAssetRefsSafe(clean).empty());
}

TEST(SavedRootChecks, TempSessionAssetsAreRefusedInSavedRootsInOrder) {
    RootManifest root;
    root.assets = {ref("t1", "a", AssetLocationKind::TempWorkingSession), ref("p1", "b"),
                   ref("t2", "c", AssetLocationKind::TempWorkingSession)};
    const std::vector<AssetRefViolation> violations = validateSavedRootHasNoTempAssets(root);
    EXPECT_EQ(codesAndIds(violations),
              (std::vector<std::string>{"temp_asset_in_saved_root t1", "temp_asset_in_saved_root t2"}));
    EXPECT_EQ(violations[0].message,
              "Saved root contains a TempWorkingSession asset 't1' which is not allowed in a persisted project root");
    // Location 1 is a known kind.
    EXPECT_TRUE(validateAssetLocationKinds(root).empty());
}

TEST(SavedRootChecks, UnknownLocationValues) {
    RootManifest root;
    root.assets = {ref("a1", "x", static_cast<AssetLocationKind>(2)), ref("a0", "y"),
                   ref("a2", "z", static_cast<AssetLocationKind>(255))};
    const std::vector<AssetRefViolation> violations = validateAssetLocationKinds(root);
    ASSERT_EQ(codesAndIds(violations),
              (std::vector<std::string>{"invalid_asset_location a1", "invalid_asset_location a2"}));
    EXPECT_EQ(violations[0].message, "Asset 'a1' has unrecognised location kind (2)");
    EXPECT_EQ(violations[1].message, "Asset 'a2' has unrecognised location kind (255)");
}

TEST(SavedRootChecks, UnsafePathsNameTheirReason) {
    const struct {
        const char* path;
        const char* message;
    } cases[] = {
        {"/a/b", "Asset 'a1' has unsafe relativePath (absolute path): /a/b"},
        {"", "Asset 'a1' has unsafe relativePath (empty path): "},
        {"a/../b", "Asset 'a1' has unsafe relativePath (parent-traversal path): a/../b"},
        {"..", "Asset 'a1' has unsafe relativePath (parent-traversal path): .."},
        {"a//../b/", "Asset 'a1' has unsafe relativePath (parent-traversal path): a/../b/"},
        {"//x/../y", "Asset 'a1' has unsafe relativePath (absolute path): /x/../y"},
    };
    for (const auto& c : cases) {
        RootManifest root;
        root.assets = {ref("ok", "fine"), ref("a1", c.path)};
        const std::vector<AssetRefViolation> violations = validateAssetRefsSafe(root);
        ASSERT_EQ(violations.size(), 1U) << c.path;
        EXPECT_EQ(violations[0].code, "unsafe_asset_path");
        EXPECT_EQ(violations[0].assetId, "a1");
        EXPECT_EQ(violations[0].message, c.message);
    }
}

TEST(SavedRootChecks, EveryReferenceIsExamined) {
    RootManifest root;
    root.assets = {ref("a", "/x"), ref("b", ""), ref("c", "../y"), ref("d", "ok")};
    EXPECT_EQ(codesAndIds(validateAssetRefsSafe(root)),
              (std::vector<std::string>{"unsafe_asset_path a", "unsafe_asset_path b", "unsafe_asset_path c"}));
}

}  // namespace
}  // namespace kestrivan::store
