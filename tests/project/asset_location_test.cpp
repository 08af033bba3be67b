#include "project/project_format/asset_location.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace kestrivan::store {
namespace {

namespace stdfs = std::filesystem;
using domain::AssetLocationKind;

TEST(AssetPathGenericString, RebuildsFromComponents) {
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"/", "/"},
        {"a", "a"},
        {"a/b", "a/b"},
        {"a//b", "a/b"},
        {"a/b/", "a/b/"},
        {"//a//b/", "/a/b/"},
        {"/a/./b", "/a/./b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(assetPathGenericString(c.path), c.expected) << c.path;
    }
}

TEST(IsSafeRelativePath, Table) {
    const struct {
        const char* path;
        bool safe;
    } cases[] = {
        {"a/b", true},   {"./a", true},    {"a//b", true},  {"a/b/", true},     {"a/./b", true},
        {".", true},     {"..a/b", true},  {"a/b..", true}, {"", false},        {"/a", false},
        {"..", false},   {"../x", false},  {"a/../b", false}, {"a/..", false},  {"//a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSafeRelativePath(c.path), c.safe) << '"' << c.path << '"';
    }
}

TEST(IsPathUnder, StringContainment) {
    const struct {
        const char* candidate;
        const char* root;
        bool strict;
        bool expected;
    } cases[] = {
        {"/p/a.files/x", "/p/a.files", true, true},
        {"/p/a.files/x", "/p/a.files/", true, true},
        {"/p/a.files", "/p/a.files", false, true},
        {"/p/a.files", "/p/a.files", true, false},
        {"/p/a.filesX/y", "/p/a.files", false, false},  // only looks like the root
        {"/p/a.files/", "/p/a.files", false, false},    // the root plus its separator is not longer
        {"/p", "/p/a.files", false, false},
        {"/anything/at/all", "/", true, true},
        {"/x", "", false, false},                       // an empty root contains nothing
        {"/p//a.files//x", "/p/a.files", true, true},   // compared component-wise rebuilt
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isPathUnder(c.candidate, c.root, c.strict), c.expected)
            << c.candidate << " under " << c.root << " strict=" << c.strict;
    }
}

TEST(ResolveUnderRoot, CancelsDotDotLexicallyAndRefusesEscapes) {
    const struct {
        const char* root;
        const char* relative;
        std::optional<stdfs::path> expected;
    } cases[] = {
        {"/p/a.files", "assets/i/x.xml", stdfs::path("/p/a.files/assets/i/x.xml")},
        {"/p/a.files/", "assets/i/x.xml", stdfs::path("/p/a.files/assets/i/x.xml")},
        {"/p/a.files", "./assets//x.xml", stdfs::path("/p/a.files/assets/x.xml")},
        {"/p/a.files", "a/../b", stdfs::path("/p/a.files/b")},
        {"/p/a.files", "../b", std::nullopt},
        {"/p/a.files", "a/../../b", std::nullopt},
        {"/p/a.files", "../a.filesX/b", std::nullopt},
        {"/p/a.files", "/etc/x", std::nullopt},
        {"/p/a.files", "", std::nullopt},
        {"", "a", std::nullopt},
        // Names that cancel out to the folder itself are not inside it, with
        // or without a trailing separator on the root.
        {"/p/a.files", ".", std::nullopt},
        {"/p/a.files", "a/..", std::nullopt},
        {"/p/a.files", "a/./..", std::nullopt},
        {"/p/a.files/", ".", std::nullopt},
        {"/p/a.files/", "a/..", std::nullopt},
        {"/", "etc/x", stdfs::path("/etc/x")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolveUnderRoot(c.root, c.relative), c.expected) << c.root << " + " << c.relative;
        EXPECT_EQ(isPathInsideRoot(c.root, c.relative), c.expected.has_value()) << c.root << " + " << c.relative;
    }
}

TEST(ResolveUnderRoot, RelativeRootIsTakenFromTheCurrentFolder) {
    const stdfs::path cwd = stdfs::current_path();
    EXPECT_EQ(resolveUnderRoot("proj.files", "a/b.xml"), (cwd / "proj.files/a/b.xml").lexically_normal());
    EXPECT_EQ(resolveUnderRoot("proj.files", "../x"), std::nullopt);
}

TEST(AssetReadContext, ResolvesByLocation) {
    const AssetReadContext projectOnly("/p/a.files");
    const AssetReadContext withSession("/p/a.files", stdfs::path("/tmp/session"));
    const auto other = static_cast<AssetLocationKind>(2);

    EXPECT_EQ(projectOnly.resolve(AssetLocationKind::ProjectFiles, "assets/i/x.xml"),
              stdfs::path("/p/a.files/assets/i/x.xml"));
    EXPECT_EQ(AssetReadContext("/p/a.files/").resolve(AssetLocationKind::ProjectFiles, "assets/i/x.xml"),
              stdfs::path("/p/a.files/assets/i/x.xml"));
    EXPECT_EQ(projectOnly.resolve(AssetLocationKind::ProjectFiles, ""), std::nullopt);

    EXPECT_EQ(projectOnly.resolve(AssetLocationKind::TempWorkingSession, "a/b"), std::nullopt);
    EXPECT_EQ(withSession.resolve(AssetLocationKind::TempWorkingSession, "a/b"), stdfs::path("/tmp/session/a/b"));
    EXPECT_EQ(withSession.resolve(AssetLocationKind::TempWorkingSession, "../b"), std::nullopt);

    EXPECT_EQ(withSession.resolve(other, "a/b"), std::nullopt);
    EXPECT_EQ(projectOnly.resolve(other, "a/b"), std::nullopt);

    domain::AssetRef ref;
    ref.path = "assets/m.xml";
    ref.location = AssetLocationKind::TempWorkingSession;
    EXPECT_EQ(resolveAssetRefPath(withSession, ref), stdfs::path("/tmp/session/assets/m.xml"));
    EXPECT_EQ(resolveAssetRefPath(projectOnly, ref), std::nullopt);
    ref.location = AssetLocationKind::ProjectFiles;
    EXPECT_EQ(resolveAssetRefPath(projectOnly, ref), stdfs::path("/p/a.files/assets/m.xml"));
}

// A real files folder with symbolic links inside it, some leading out.
class CanonicalContainmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (stdfs::temp_directory_path() / "kestrivan-location-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        base_ = templ;
        files_ = base_ / "p.files";
        stdfs::create_directories(files_ / "assets");
        stdfs::create_directories(base_ / "outside");
        std::ofstream(base_ / "outside" / "secret.txt") << "secret";
        std::ofstream(files_ / "assets" / "real.txt") << "real";
        stdfs::create_directory_symlink(base_ / "outside", files_ / "assets" / "escape");
        stdfs::create_symlink(base_ / "outside" / "secret.txt", files_ / "assets" / "secret-link.txt");
        stdfs::create_symlink("real.txt", files_ / "assets" / "inner-link.txt");
        stdfs::create_symlink("loop", files_ / "assets" / "loop");
    }
    void TearDown() override {
        std::error_code ec;
        stdfs::remove_all(base_, ec);
    }

    stdfs::path base_;
    stdfs::path files_;
};

TEST_F(CanonicalContainmentTest, LexicalTestsDoNotSeeLinksTheCanonicalTestsDo) {
    const struct {
        const char* relative;
        bool canonicallyInside;
    } cases[] = {
        {"assets/real.txt", true},
        {"assets/inner-link.txt", true},
        {"assets/not-there-yet.bin", true},  // a file about to be written
        {"assets/escape/secret.txt", false},
        {"assets/secret-link.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        EXPECT_TRUE(isPathInsideRoot(files_, c.relative));
        const stdfs::path lexical = files_ / c.relative;
        std::error_code ec = std::make_error_code(std::errc::io_error);
        EXPECT_EQ(isPathStrictlyWithinCanonical(lexical, files_, ec), c.canonicallyInside);
        EXPECT_FALSE(ec);
        EXPECT_EQ(resolveContainedAssetPath(AssetReadContext(files_), AssetLocationKind::ProjectFiles, c.relative)
                      .has_value(),
                  c.canonicallyInside);
    }
}

TEST_F(CanonicalContainmentTest, StrictFlagAndErrors) {
    std::error_code ec;
    EXPECT_TRUE(isPathWithinCanonical(files_, files_, false, ec));
    EXPECT_FALSE(isPathWithinCanonical(files_, files_, true, ec));
    EXPECT_FALSE(ec);
    // A link to the folder itself is the folder, not a file inside it.
    stdfs::create_directory_symlink(files_, files_ / "assets" / "self");
    EXPECT_FALSE(isPathStrictlyWithinCanonical(files_ / "assets" / "self", files_, ec));
    EXPECT_TRUE(isPathWithinCanonical(files_ / "assets" / "self", files_, false, ec));

    EXPECT_FALSE(isPathStrictlyWithinCanonical("", files_, ec));
    EXPECT_FALSE(isPathStrictlyWithinCanonical(files_ / "a", "", ec));

    EXPECT_FALSE(isPathStrictlyWithinCanonical(files_ / "assets" / "loop" / "x", files_, ec));
    EXPECT_TRUE(ec);
    EXPECT_EQ(resolveContainedAssetPath(AssetReadContext(files_), AssetLocationKind::ProjectFiles, "assets/loop/x"),
              std::nullopt);
}

TEST_F(CanonicalContainmentTest, FilesFolderReachedThroughALinkStillContainsItsFiles) {
    const stdfs::path linkedFolder = base_ / "linked.files";
    stdfs::create_directory_symlink(files_, linkedFolder);
    const AssetReadContext context(linkedFolder);
    EXPECT_EQ(resolveContainedAssetPath(context, AssetLocationKind::ProjectFiles, "assets/real.txt"),
              linkedFolder / "assets/real.txt");
    EXPECT_EQ(resolveContainedAssetPath(context, AssetLocationKind::ProjectFiles, "assets/secret-link.txt"),
              std::nullopt);
    EXPECT_EQ(resolveContainedAssetPath(context, AssetLocationKind::ProjectFiles, "../outside/secret.txt"),
              std::nullopt);
    EXPECT_EQ(resolveContainedAssetPath(context, AssetLocationKind::TempWorkingSession, "assets/real.txt"),
              std::nullopt);
}

}  // namespace
}  // namespace kestrivan::store
