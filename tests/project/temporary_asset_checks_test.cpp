#include "project/project_store/temporary_asset_checks.h"

#include "project/project_fs/sha256.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace sfs = std::filesystem;
using namespace kestrivan;
using store::TempAssetIssue;
using store::TempAssetIssueKind;

class TemporaryAssetChecksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (sfs::temp_directory_path() / "kestrivan-tempassets-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        sfs::remove_all(dir_, ec);
    }

    domain::AssetRef put(const std::string& relative, const std::string& bytes, const std::string& kind = "x")
    {
        sfs::create_directories((dir_ / relative).parent_path());
        std::ofstream(dir_ / relative, std::ios::binary) << bytes;
        domain::AssetRef asset;
        asset.id = relative;
        asset.kind = kind;
        asset.path = relative;
        asset.location = domain::AssetLocationKind::TempWorkingSession;
        return asset;
    }

    sfs::path dir_;
};

std::string pack(const std::string& magic, std::size_t size)
{
    std::string bytes(size, '\0');
    bytes.replace(0, std::min(magic.size(), size), magic.substr(0, std::min(magic.size(), size)));
    return bytes;
}

TEST_F(TemporaryAssetChecksTest, FormFindingsFollowTheExtension)
{
    struct Case {
        const char* path;
        std::string bytes;
        const char* kind;
        std::optional<std::string> message;
    };
    const std::vector<Case> cases{
        {"a/k.qdkp", pack("QDKPTPK", 128), "x", std::nullopt},
        {"a/k2.qdkp", pack("QDKPTPK", 127), "x", "file too small for binary header: 127 bytes, expected at least 128"},
        {"a/m.qdmat", pack("QDKPTPK", 200), "x", "magic mismatch: expected \"QDMATPK\", got \"QDKPTPK\""},
        {"a/s.qdmask", pack("QDMASKzz", 200), "x", std::nullopt},
        {"a/c_v1.qdkptpack", "junk", "x", std::nullopt},
        {"a/d.qddesc", "PK\x03", "x", "file too small for ZIP signature: 3 bytes"},
        {"a/d2.qddesc", std::string("PK\x03\x04", 4), "x", std::nullopt},
        {"a/d3.qddesc", "PKzz", "x", "ZIP signature not found (expected PK binary signature)"},
        {"a/e.xml", "", "alignment", "file is empty"},
        {"a/f.xml", "  \n text", "alignment", "does not look like XML (no '<' found)"},
        {"a/g.xml", "\xEF\xBB\xBF<a fileType=\"quendril.alignment\"/>", "alignment",
         "does not look like XML (no '<' found)"},
        {"a/h.xml", "<a fileType='quendril.alignment'/>", "alignment",
         "expected fileType=\"quendril.alignment\" attribute not found"},
        {"a/i.xml", "\n<a fileType=\"quendril.alignment\"/>", "alignment", std::nullopt},
        {"a/j.xml", "<a fileType=\"other\"/>", "unknown-kind", std::nullopt},
        {"a/k.xml", "<a " + std::string(5000, ' ') + "fileType=\"quendril.media.catalog\"/>", "media-catalog",
         "expected fileType=\"quendril.media.catalog\" attribute not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto asset = put(c.path, c.bytes, c.kind);
        const auto finding = store::checkTempAssetFormat(dir_, asset);
        if (!c.message) {
            EXPECT_FALSE(finding.has_value()) << finding->message;
            continue;
        }
        ASSERT_TRUE(finding.has_value());
        EXPECT_EQ(*finding, (TempAssetIssue{TempAssetIssueKind::Unreadable, c.path, *c.message}));
    }
}

TEST_F(TemporaryAssetChecksTest, IntegrityIssuesComeFirstAndOnlyTempAssetsTakePart)
{
    const std::string good = pack("QDKPTPK", 300);
    domain::RootManifest root;

    auto intact = put("assets/intact.qdkp", good);
    intact.sizeBytes = good.size();
    intact.sha256 = fs::Sha256::hash(good.data(), good.size());
    root.assets.push_back(intact);

    auto missing = intact;
    missing.path = "assets/gone.qdkp";
    root.assets.push_back(missing);

    auto small = put("assets/small.qdkp", pack("QDKPTPK", 10));
    root.assets.push_back(small);  // no size and no digest recorded: existence only

    auto upper = put("assets/upper.bin", good);
    upper.sha256 = intact.sha256;
    for (auto& ch : upper.sha256) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    root.assets.push_back(upper);

    auto inProject = missing;
    inProject.location = domain::AssetLocationKind::ProjectFiles;
    root.assets.push_back(inProject);
    auto emptyPath = missing;
    emptyPath.path.clear();
    root.assets.push_back(emptyPath);

    std::vector<TempAssetIssue> issues{{TempAssetIssueKind::Unreadable, "stale", "left from before"}};
    EXPECT_FALSE(store::verifyTempAssetFiles(dir_, root, issues));
    EXPECT_FALSE(store::checkTempAssetFormats(dir_, root, issues));
    const std::vector<TempAssetIssue> expected{
        {TempAssetIssueKind::Missing, "assets/gone.qdkp", "file does not exist"},
        {TempAssetIssueKind::HashMismatch, "assets/upper.bin",
         "SHA-256 mismatch: expected " + upper.sha256 + ", got " + intact.sha256},
        {TempAssetIssueKind::Unreadable, "assets/small.qdkp",
         "file too small for binary header: 10 bytes, expected at least 128"},
    };
    EXPECT_EQ(issues, expected);

    std::uint64_t count = 99;
    EXPECT_FALSE(store::countMissingTempAssets(dir_, root, count));
    EXPECT_EQ(count, 1u);

    domain::RootManifest clean;
    clean.assets = {intact, inProject};
    EXPECT_TRUE(store::verifyTempAssetFiles(dir_, clean, issues));
    EXPECT_TRUE(issues.empty());
    EXPECT_TRUE(store::checkTempAssetFormats(dir_, clean, issues));
    EXPECT_TRUE(store::countMissingTempAssets(dir_, clean, count));
    EXPECT_EQ(count, 0u);
}

} // namespace
