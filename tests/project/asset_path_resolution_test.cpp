#include "project/project_store/asset_path_resolution.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kestrivan::store {
namespace {

domain::AssetRef ref(std::filesystem::path path, std::uint8_t location)
{
    domain::AssetRef asset;
    asset.id = "media.catalog.current";
    asset.path = std::move(path);
    asset.location = static_cast<domain::AssetLocationKind>(location);
    return asset;
}

std::string thrownMessage(const AssetReadContext& context, const domain::AssetRef& asset)
{
    try {
        resolveAssetPathOrThrow(context, asset);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "(no exception)";
}

TEST(AssetPathResolutionTest, ResolvesInsideTheLocationFolderOrSaysWhyNot)
{
    const AssetReadContext withSession("/p/site.files", std::filesystem::path("/tmp/work/s1"));
    const AssetReadContext noSession("/p/site.files");
    struct Case {
        const AssetReadContext* context;
        domain::AssetRef asset;
        std::filesystem::path expected; // empty: no result
        std::string message;            // of the throwing form when there is no result
    };
    const std::vector<Case> cases = {
        {&noSession, ref("assets/i/a.xml", 0), "/p/site.files/assets/i/a.xml", ""},
        {&noSession, ref("assets/./i//a.xml", 0), "/p/site.files/assets/i/a.xml", ""},
        {&noSession, ref("assets/../assets/i/a.xml", 0), "/p/site.files/assets/i/a.xml", ""},
        {&withSession, ref("assets/f/k.bin", 1), "/tmp/work/s1/assets/f/k.bin", ""},
        {&noSession, ref("", 0), {}, "Asset 'media.catalog.current' has an empty relative path"},
        {&noSession, ref("/etc/passwd", 0), {}, "Asset 'media.catalog.current' has an absolute path: /etc/passwd"},
        {&noSession, ref("assets/f/k.bin", 1), {},
         "Asset 'media.catalog.current' is a temp-session asset but no temp session root is configured"},
        {&noSession, ref("assets/../../x", 0), {},
         "Asset 'media.catalog.current' path escapes the root directory: assets/../../x"},
        {&withSession, ref("../s2/x", 1), {}, "Asset 'media.catalog.current' path escapes the root directory: ../s2/x"},
        {&withSession, ref("assets/x", 7), {}, "Asset 'media.catalog.current' path escapes the root directory: assets/x"},
    };
    for (const Case& c : cases) {
        const std::optional<std::filesystem::path> resolved = resolveAssetPath(*c.context, c.asset);
        if (c.expected.empty()) {
            EXPECT_FALSE(resolved.has_value()) << c.asset.path;
            EXPECT_EQ(thrownMessage(*c.context, c.asset), c.message);
        } else {
            ASSERT_TRUE(resolved.has_value()) << c.asset.path;
            EXPECT_EQ(*resolved, c.expected);
            EXPECT_EQ(resolveAssetPathOrThrow(*c.context, c.asset), c.expected);
        }
    }
}

} // namespace
} // namespace kestrivan::store
