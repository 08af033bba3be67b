#include "project/project_store/immutable_assets.h"

#include "base/rassert/rassert.h"
#include "durable_test_support.h"
#include "project/project_fs/sha256.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fsys = std::filesystem;
using kestrivan::base::rassert::RuntimeAssertError;
using kestrivan::fs::testing::readFile;
using kestrivan::fs::testing::ScratchFolder;
using kestrivan::fs::testing::writePlain;
using kestrivan::service::ContentFileKind;
using kestrivan::service::contentFile;
using kestrivan::service::ImmutableAssetState;
using kestrivan::service::inspectImmutableAsset;
using kestrivan::service::writeImmutableAsset;

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string sha(const std::string& bytes)
{
    return kestrivan::fs::Sha256::hash(bytes.data(), bytes.size());
}

TEST(ContentFile, NamesEachKind)
{
    const std::vector<std::pair<ContentFileKind, std::string>> cases = {
        {ContentFileKind::ImageMask, "i_" + kDigest + "_v1.png"},
        {ContentFileKind::DescriptorArchive, "d_" + kDigest + "_v1.zip"},
        {ContentFileKind::DepthMapPack, "d_" + kDigest + "_v1.qddepth"},
        {ContentFileKind::DepthMapSet, "d_" + kDigest + "_v1.xml"},
        {ContentFileKind::PointCloudPack, "p_" + kDigest + "_v1.qdcloud"},
        {ContentFileKind::PointCloudDescriptor, "p_" + kDigest + "_v1.xml"},
        {ContentFileKind::SplatGaussians, "g_" + kDigest + "_v1.bin"},
        {ContentFileKind::DeletionMask, "m_" + kDigest + "_v1.bin"},
        {ContentFileKind::SplatEditLog, "e_" + kDigest + "_v1.bin"},
        {ContentFileKind::SplatMeta, "s_" + kDigest + "_v1.xml"},
    };
    for (const auto& [kind, expected] : cases) {
        EXPECT_EQ(contentFile(kind, kDigest, 1), fsys::path(expected));
    }
    EXPECT_EQ(contentFile(ContentFileKind::DeletionMask, kDigest, 12), fsys::path("m_" + kDigest + "_v12.bin"));
    EXPECT_EQ(contentFile(ContentFileKind::DeletionMask, kDigest, 0), fsys::path("m_" + kDigest + "_v0.bin"));
}

TEST(ContentFile, MalformedDigestOrKindFailsTheCheck)
{
    std::string upper = kDigest;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (const std::string& digest : {upper, kDigest.substr(0, 63), kDigest + "0", std::string()}) {
        try {
            (void)contentFile(ContentFileKind::SplatMeta, digest, 2);
            ADD_FAILURE() << "accepted " << digest;
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(),
                      "sha.size() == 64 && sha.find_first_not_of(\"0123456789abcdef\") == std::string_view::npos");
            EXPECT_EQ(error.message(), digest);
        }
    }
    try {
        (void)contentFile(static_cast<ContentFileKind>(10), kDigest, 1);
        ADD_FAILURE() << "kind 10 accepted";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "prefix && extension");
    }
}

TEST(WriteImmutableAsset, WritesOnceAndReusesIdenticalContent)
{
    ScratchFolder scratch;
    const std::string bytes = "gaussian bytes";
    const fsys::path target = scratch.path() / "assets/s" / contentFile(ContentFileKind::SplatGaussians, sha(bytes), 1);
    fsys::create_directories(target.parent_path());

    const kestrivan::fs::DurableWriteResult first = writeImmutableAsset(target, bytes.data(), bytes.size());
    ASSERT_FALSE(first.path.empty()) << first.error.message;
    EXPECT_EQ(first.sizeBytes, bytes.size());
    EXPECT_EQ(first.sha256, sha(bytes));
    EXPECT_EQ(readFile(target), bytes);
    const auto writtenAt = fsys::last_write_time(target);

    const kestrivan::fs::DurableWriteResult again = writeImmutableAsset(target, bytes.data(), bytes.size());
    EXPECT_EQ(again.path, target);
    EXPECT_EQ(again.sha256, sha(bytes));
    EXPECT_EQ(again.error.value, 0);
    EXPECT_EQ(fsys::last_write_time(target), writtenAt);

    std::error_code ec;
    EXPECT_EQ(inspectImmutableAsset(target, bytes.size(), sha(bytes), ec), ImmutableAssetState::Identical);
    EXPECT_FALSE(ec);
    EXPECT_EQ(inspectImmutableAsset(scratch.path() / "absent", 1, sha(bytes), ec), ImmutableAssetState::Absent);
    EXPECT_FALSE(ec);
}

TEST(WriteImmutableAsset, EmptyContentIsAnEmptyFile)
{
    ScratchFolder scratch;
    const fsys::path target = scratch.path() / "empty.bin";
    const kestrivan::fs::DurableWriteResult written = writeImmutableAsset(target, "", 0);
    ASSERT_FALSE(written.path.empty());
    EXPECT_EQ(written.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(fsys::file_size(target), 0U);
}

TEST(WriteImmutableAsset, CollisionsLeaveTheExistingEntry)
{
    const std::string bytes = "mask bytes";
    struct Case {
        const char* label;
        std::function<void(const fsys::path&)> plant;
    };
    const std::vector<Case> cases = {
        {"other bytes of equal size", [&](const fsys::path& p) { writePlain(p, std::string(bytes.size(), 'z')); }},
        {"other size", [&](const fsys::path& p) { writePlain(p, bytes + bytes); }},
        {"a folder", [](const fsys::path& p) { fsys::create_directory(p); }},
        {"a link to identical bytes",
         [&](const fsys::path& p) {
             writePlain(p.parent_path() / "elsewhere", bytes);
             fsys::create_symlink(p.parent_path() / "elsewhere", p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchFolder scratch;
        const fsys::path target = scratch.path() / contentFile(ContentFileKind::DeletionMask, sha(bytes), 1);
        c.plant(target);
        const auto plantedType = fsys::symlink_status(target).type();
        const std::string plantedBytes = plantedType == fsys::file_type::regular ? readFile(target) : "";

        const kestrivan::fs::DurableWriteResult written = writeImmutableAsset(target, bytes.data(), bytes.size());
        EXPECT_TRUE(written.path.empty());
        EXPECT_TRUE(written.sha256.empty());
        EXPECT_EQ(written.error.operation, "immutable_asset_collision");
        EXPECT_EQ(written.error.path1, target);
        EXPECT_EQ(written.error.value, EEXIST);
        EXPECT_EQ(fsys::symlink_status(target).type(), plantedType);
        if (plantedType == fsys::file_type::regular) {
            EXPECT_EQ(readFile(target), plantedBytes);
        }
    }
}

} // namespace
