#include "project/project_store/media_catalog_store.h"

#include "durable_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "project/project_format/media_catalog_xml.h"
#include "project/project_fs/durable_write_faults.h"
#include "project/project_fs/sha256.h"
#include "project/project_store/project_folder.h"
#include "project/project_store/saved_roots.h"

namespace kestrivan::store {
namespace {

namespace stdfs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using domain::AssetLocationKind;
using domain::AssetRef;
using domain::ImageKind;
using domain::ImageRecord;
using domain::MediaCatalog;
using domain::RootManifest;
using fs::testing::readFile;
using fs::testing::ScratchFolder;
using fs::testing::writePlain;

// Removes the thread's fault injector however the test ends.
struct FaultInjectorScope {
    explicit FaultInjectorScope(fs::DurableWriteFaultInjector injector) {
        fs::setThreadDurableWriteFaultInjector(std::move(injector));
    }
    ~FaultInjectorScope() { fs::setThreadDurableWriteFaultInjector({}); }
};

// A project files folder with its skeleton and a root that has no catalogue.
class MediaCatalogStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        filesDir_ = scratch_.path() / "site.files";
        std::error_code ec;
        ASSERT_TRUE(createDirectorySkeleton(filesDir_, ec)) << ec.message();
        root_.projectUuid = domain::Uuid{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
        root_.projectName = "Site";
        root_.savedUtc = "2026-01-01T00:00:00Z";
        root_.assets.push_back(AssetRef{"other.asset", "other", "assets/f/x.xml", 1, 0, "", AssetLocationKind::ProjectFiles});
    }

    std::string eventLog() const { return readFile(filesDir_ / "logs" / "project.log"); }

    std::vector<std::string> filesIn(const char* folder) const {
        return fs::testing::folderEntries(filesDir_ / folder);
    }

    ScratchFolder scratch_;
    stdfs::path filesDir_;
    RootManifest root_;
};

ImageRecord photo(const std::string& id = "") {
    ImageRecord image;
    image.id = id;
    image.displayName = "IMG.JPG";
    image.originalPath = "/photos/IMG.JPG";
    image.width = 4;
    image.height = 3;
    return image;
}

// --- masks -----------------------------------------------------------------

void put32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void chunk(Bytes& out, const char* type, const Bytes& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, 0);  // CRCs are not checked
}

Bytes maskPng(std::uint32_t width, std::uint32_t height, std::uint8_t colour = 0, std::uint8_t interlace = 0) {
    Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes header;
    put32(header, width);
    put32(header, height);
    header.insert(header.end(), {8, colour, 0, 0, interlace});
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", {0x78, 0x9C, 0x01, 0x02});
    chunk(out, "IEND", {});
    return out;
}

// --- appending to a catalogue in memory ------------------------------------

TEST(AppendImagesToCatalogTest, NumbersFromZeroInAnEmptyCatalogue) {
    MediaCatalog catalog;
    appendImagesToCatalog(catalog, {photo(), photo(), photo()});
    ASSERT_EQ(catalog.images.size(), 3U);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(catalog.images[i].ordinal, i);
        EXPECT_EQ(catalog.images[i].id, "img_000000000" + std::to_string(i));
    }
}

TEST(AppendImagesToCatalogTest, ContinuesAfterTheLargestOrdinalAndKeepsGivenIds) {
    MediaCatalog catalog;
    for (const std::uint32_t ordinal : {0U, 5U, 2U}) {
        ImageRecord existing = photo("e" + std::to_string(ordinal));
        existing.ordinal = ordinal;
        catalog.images.push_back(existing);
    }
    ImageRecord own = photo("mine");
    own.ordinal = 99;
    appendImagesToCatalog(catalog, {own, photo()});
    ASSERT_EQ(catalog.images.size(), 5U);
    EXPECT_EQ(catalog.images[3].id, "mine");
    EXPECT_EQ(catalog.images[3].ordinal, 6U);
    EXPECT_EQ(catalog.images[4].id, "img_0000000007");
    EXPECT_EQ(catalog.images[4].ordinal, 7U);

    const MediaCatalog before = catalog;
    appendImagesToCatalog(catalog, {});
    EXPECT_EQ(catalog, before);
}

// --- writing a catalogue ---------------------------------------------------

TEST_F(MediaCatalogStoreTest, WritesAContentNamedCatalogueAndLogsIt) {
    MediaCatalog catalog;
    catalog.assetId = "media_catalog_1";
    std::error_code ec;
    const AssetRef ref = writeMediaCatalogAsset(filesDir_, catalog, ec);
    ASSERT_FALSE(ec) << ec.message();

    const std::string text = format::writeMediaCatalogXml(catalog);
    const std::string digest = fs::Sha256::hash(text.data(), text.size());
    const std::string name = "i_" + digest.substr(0, 12) + "_v7.xml";
    EXPECT_EQ(ref, (AssetRef{"media.catalog.current", "media-catalog", stdfs::path("assets/i") / name, 7,
                             text.size(), digest, AssetLocationKind::ProjectFiles}));
    EXPECT_EQ(readFile(filesDir_ / "assets/i" / name), text);

    const std::string log = eventLog();
    EXPECT_NE(log.find("event=\"asset.media_catalog.write.start\""), std::string::npos) << log;
    EXPECT_NE(log.find("asset_id=\"media_catalog_1\" image_count=\"0\" video_count=\"0\""), std::string::npos) << log;
    EXPECT_NE(log.find("event=\"asset.media_catalog.write.success\""), std::string::npos) << log;
    EXPECT_NE(log.find("asset_ref=\"media.catalog.current:media-catalog\""), std::string::npos) << log;
    EXPECT_NE(log.find("relative_path=\"assets/i/" + name + "\" size_bytes=\"" + std::to_string(text.size()) +
                       "\" sha256=\"" + digest + "\""),
              std::string::npos)
        << log;

    // The same catalogue again: the same name and reference, still one file.
    EXPECT_EQ(writeMediaCatalogAsset(filesDir_, catalog, ec), ref);
    EXPECT_EQ(filesIn("assets/i"), std::vector<std::string>{name});
}

TEST_F(MediaCatalogStoreTest, RefusesAnotherFormatVersionWithoutWritingOrLogging) {
    MediaCatalog catalog;
    catalog.formatVersion = 6;
    std::error_code ec;
    EXPECT_EQ(writeMediaCatalogAsset(filesDir_, catalog, ec), AssetRef{});
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_TRUE(filesIn("assets/i").empty());
    EXPECT_EQ(eventLog().find("asset.media_catalog"), std::string::npos);
}

TEST_F(MediaCatalogStoreTest, KindNamesCataloguesThatCarryFiles) {
    const struct {
        const char* name;
        ImageKind kind;
        const char* projectRelativePath;
        const char* maskPath;
        const char* expected;
    } cases[] = {
        {"photo", ImageKind::Photo, "", "", "media-catalog"},
        {"external video frame", ImageKind::VideoFrame, "", "", "media-catalog"},
        {"photo with a path", ImageKind::Photo, "assets/v/x.jpg", "", "media-catalog"},
        {"project-held video frame", ImageKind::VideoFrame, "assets/v/x.jpg", "", "media-catalog-assets"},
        {"masked photo", ImageKind::Photo, "", "assets/im/m.png", "media-catalog-assets"},
    };
    for (const auto& c : cases) {
        MediaCatalog catalog;
        appendImagesToCatalog(catalog, {photo()});
        ImageRecord last = photo();
        last.kind = c.kind;
        last.projectRelativePath = c.projectRelativePath;
        last.ignoredMaskPath = c.maskPath;
        appendImagesToCatalog(catalog, {last});
        std::error_code ec;
        EXPECT_EQ(writeMediaCatalogAsset(filesDir_, catalog, ec).kind, c.expected) << c.name;
    }
}

TEST_F(MediaCatalogStoreTest, FailedWriteReportsTheSystemErrorAndLogsIt) {
    MediaCatalog catalog;
    catalog.assetId = "c";
    // The stage is named as every durable writer names it.
    const struct {
        const char* step;
        int error;
        const char* stage;
    } cases[] = {
        {"open", EACCES, "open_durable_asset"},
        {"write", EIO, "write_or_sync_durable_asset"},
        {"fsync", EIO, "write_or_sync_durable_asset"},
        {"rename", EIO, "publish_durable_asset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        const FaultInjectorScope faults([&c](std::string_view step, const stdfs::path&) {
            return step == c.step ? c.error : 0;
        });
        std::error_code ec;
        EXPECT_EQ(writeMediaCatalogAsset(filesDir_, catalog, ec), AssetRef{});
        EXPECT_EQ(ec.value(), c.error);
        // No catalogue was published (what a failed rename leaves behind is
        // the durable writer's temporary file).
        for (const std::string& name : filesIn("assets/i")) {
            EXPECT_FALSE(name.size() >= 4 && name.compare(name.size() - 4, 4, ".xml") == 0) << name;
        }
        const std::string log = eventLog();
        const std::size_t fail = log.rfind("level=\"error\" event=\"asset.media_catalog.write.fail\"");
        ASSERT_NE(fail, std::string::npos) << log;
        const std::string line = log.substr(fail, log.find('\n', fail) - fail);
        EXPECT_NE(line.find("reason=\"write_durable\" path=\""), std::string::npos) << line;
        EXPECT_NE(line.find(" stage=\"" + std::string(c.stage) + "\" "), std::string::npos) << line;
        EXPECT_NE(line.find("system_error=\"" + std::to_string(c.error) + "\""), std::string::npos) << line;
        EXPECT_NE(line.find("diagnostic=\""), std::string::npos) << line;
        EXPECT_NE(line.find(" error=\"" + ec.message() + "\""), std::string::npos) << line;
    }
}

// --- masks -----------------------------------------------------------------

TEST_F(MediaCatalogStoreTest, WritesAMaskUnderItsFullDigestName) {
    const Bytes mask = maskPng(4, 3);
    std::error_code ec = std::make_error_code(std::errc::io_error);
    const ImageMaskAsset asset = writeImageMaskAsset(filesDir_, "img_0000000001", mask.data(), mask.size(), 4, 3, ec);
    EXPECT_EQ(ec.value(), 0);
    EXPECT_EQ(ec.category(), std::system_category());
    const std::string digest = fs::Sha256::hash(mask.data(), mask.size());
    EXPECT_EQ(asset, (ImageMaskAsset{stdfs::path("assets/im") / ("i_" + digest + "_v1.png"), mask.size(), digest}));
    const std::string stored = readFile(filesDir_ / asset.path);
    EXPECT_EQ(Bytes(stored.begin(), stored.end()), mask);

    // The same mask for another image shares the file.
    EXPECT_EQ(writeImageMaskAsset(filesDir_, "other-Image_2", mask.data(), mask.size(), 4, 3, ec), asset);
    EXPECT_EQ(filesIn("assets/im").size(), 1U);
}

TEST_F(MediaCatalogStoreTest, RefusesMasksAndIdsItCannotTrust) {
    const Bytes good = maskPng(4, 3);
    Bytes trailing = good;
    trailing.push_back(0);
    const struct {
        const char* name;
        std::string imageId;
        Bytes bytes;
    } cases[] = {
        {"empty id", "", good},
        {"id with a slash", "img/1", good},
        {"id with a dot", "..", good},
        {"colour PNG", "img", maskPng(4, 3, 2)},
        {"interlaced PNG", "img", maskPng(4, 3, 0, 1)},
        {"bytes after IEND", "img", trailing},
        {"one pixel wider", "img", maskPng(5, 3)},
        {"not a PNG", "img", Bytes{1, 2, 3}},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        EXPECT_EQ(writeImageMaskAsset(filesDir_, c.imageId, c.bytes.data(), c.bytes.size(), 4, 3, ec),
                  ImageMaskAsset{})
            << c.name;
        EXPECT_EQ(ec, std::errc::invalid_argument) << c.name;
    }
    EXPECT_FALSE(stdfs::exists(filesDir_ / "assets/im"));
}

TEST_F(MediaCatalogStoreTest, FailedMaskWriteIsLoggedAndReturnsNothing) {
    const Bytes mask = maskPng(4, 3);
    const FaultInjectorScope faults([](std::string_view step, const stdfs::path&) {
        return step == "write" ? EIO : 0;
    });
    std::error_code ec;
    EXPECT_EQ(writeImageMaskAsset(filesDir_, "img", mask.data(), mask.size(), 4, 3, ec), ImageMaskAsset{});
    EXPECT_EQ(ec.value(), EIO);
    const std::string log = eventLog();
    EXPECT_NE(log.find("event=\"asset.image_mask.write.fail\""), std::string::npos) << log;
    EXPECT_NE(log.find("error_category=\"" + std::string(ec.category().name()) + "\""), std::string::npos) << log;
}

// --- loading ---------------------------------------------------------------

TEST_F(MediaCatalogStoreTest, LoadFailuresHaveTheirCodes) {
    writePlain(filesDir_ / "assets/i/garbage.xml", "not a catalogue");
    MediaCatalog noVersion;
    noVersion.assetId = "x";
    std::string text = format::writeMediaCatalogXml(noVersion);
    text.replace(text.find("formatVersion=\"7\""), 17, "");
    writePlain(filesDir_ / "assets/i/noversion.xml", text);
    writePlain(scratch_.path() / "outside.xml", format::writeMediaCatalogXml(noVersion));

    const struct {
        const char* name;
        const char* path;
        AssetLocationKind location;
        std::errc expected;
    } cases[] = {
        {"missing file", "assets/i/i_000000000000_v7.xml", AssetLocationKind::ProjectFiles,
         std::errc::no_such_file_or_directory},
        {"a folder", "assets/i", AssetLocationKind::ProjectFiles, std::errc::no_such_file_or_directory},
        {"not a catalogue", "assets/i/garbage.xml", AssetLocationKind::ProjectFiles, std::errc::invalid_argument},
        {"no format version", "assets/i/noversion.xml", AssetLocationKind::ProjectFiles, std::errc::invalid_argument},
        {"leaves the files folder", "../outside.xml", AssetLocationKind::ProjectFiles, std::errc::invalid_argument},
        {"absolute path", "/etc/passwd", AssetLocationKind::ProjectFiles, std::errc::invalid_argument},
        {"temp session without a session", "assets/i/garbage.xml", AssetLocationKind::TempWorkingSession,
         std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        RootManifest root = root_;
        root.assets.push_back(AssetRef{"media.catalog.current", "media-catalog", c.path, 7, 0, "", c.location});
        std::error_code ec;
        EXPECT_FALSE(loadCurrentMediaCatalog(root, filesDir_, ec).has_value()) << c.name;
        EXPECT_EQ(ec, c.expected) << c.name;
    }

    std::error_code ec;
    EXPECT_FALSE(loadCurrentMediaCatalog(root_, filesDir_, ec).has_value());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST_F(MediaCatalogStoreTest, OlderCatalogueFileIsReturnedAsVersion7) {
    MediaCatalog v3;
    v3.assetId = "old";
    v3.formatVersion = 3;
    appendImagesToCatalog(v3, {photo()});
    writePlain(filesDir_ / "assets/i/old.xml", format::writeMediaCatalogXml(v3));
    std::error_code ec;
    const std::optional<MediaCatalog> read = readMediaCatalogFile(filesDir_ / "assets/i/old.xml", ec);
    ASSERT_TRUE(read.has_value()) << ec.message();
    EXPECT_EQ(read->formatVersion, 7U);
    EXPECT_EQ(read->assetId, "old");
    EXPECT_EQ(read->images.size(), 1U);
}

TEST_F(MediaCatalogStoreTest, ContextOverloadResolvesTheWorkingSessionFolder) {
    const stdfs::path session = scratch_.path() / "session";
    MediaCatalog catalog;
    catalog.assetId = "temp";
    std::error_code ec;
    const AssetRef written = writeMediaCatalogAsset(session, catalog, ec);
    ASSERT_FALSE(written.id.empty()) << ec.message();
    RootManifest root = root_;
    AssetRef ref = written;
    ref.location = AssetLocationKind::TempWorkingSession;
    root.assets.push_back(ref);

    const std::optional<MediaCatalog> read = loadCurrentMediaCatalog(root, AssetReadContext(filesDir_, session), ec);
    ASSERT_TRUE(read.has_value()) << ec.message();
    EXPECT_EQ(read->assetId, "temp");
}

// --- append and save -------------------------------------------------------

TEST_F(MediaCatalogStoreTest, AppendSaveAndLoadRoundTripThroughRealFiles) {
    std::error_code ec;
    ASSERT_EQ(appendImagesAndSaveRoot(filesDir_, root_, {photo(), photo()}, ec), 1U) << ec.message();
    EXPECT_EQ(root_.generation, 1U);
    ASSERT_EQ(root_.assets.size(), 2U);
    EXPECT_EQ(root_.assets[1].id, "media.catalog.current");  // appended after the existing reference

    const ProjectRootStore store(filesDir_);
    std::optional<RootManifest> saved = loadLatestSavedRoot(store, ec);
    ASSERT_TRUE(saved.has_value()) << ec.message();
    EXPECT_EQ(*saved, root_);
    std::optional<MediaCatalog> catalog = loadCurrentMediaCatalog(*saved, filesDir_, ec);
    ASSERT_TRUE(catalog.has_value()) << ec.message();
    EXPECT_EQ(catalog->assetId.rfind("media_catalog_", 0), 0U);
    ASSERT_EQ(catalog->images.size(), 2U);
    EXPECT_EQ(catalog->images[1].id, "img_0000000001");
    const stdfs::path firstCatalog = root_.assets[1].path;

    ASSERT_EQ(appendImagesAndSaveRoot(filesDir_, root_, {photo("kept")}, ec), 2U) << ec.message();
    ASSERT_EQ(root_.assets.size(), 2U);  // replaced in place
    EXPECT_NE(root_.assets[1].path, firstCatalog);
    EXPECT_TRUE(stdfs::exists(filesDir_ / firstCatalog));  // the older generation still names it

    saved = loadLatestSavedRoot(store, ec);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->generation, 2U);
    catalog = loadCurrentMediaCatalog(*saved, filesDir_, ec);
    ASSERT_TRUE(catalog.has_value());
    ASSERT_EQ(catalog->images.size(), 3U);
    EXPECT_EQ(catalog->images[2].id, "kept");
    EXPECT_EQ(catalog->images[2].ordinal, 2U);
}

TEST_F(MediaCatalogStoreTest, AppendRefusesACatalogueReferenceOutsideTheFilesFolder) {
    MediaCatalog outside;
    outside.assetId = "outside";
    writePlain(scratch_.path() / "outside.xml", format::writeMediaCatalogXml(outside));
    root_.assets.push_back(AssetRef{"media.catalog.current", "media-catalog", "../outside.xml", 7, 0, "",
                                    AssetLocationKind::ProjectFiles});
    const RootManifest before = root_;
    std::error_code ec;
    EXPECT_EQ(appendImagesAndSaveRoot(filesDir_, root_, {photo()}, ec), 0U);
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_EQ(root_, before);
    EXPECT_TRUE(filesIn("assets/i").empty());
    EXPECT_TRUE(filesIn("roots/saved").empty());
}

TEST_F(MediaCatalogStoreTest, AppendStopsAtAnUnreadableCurrentCatalogue) {
    writePlain(filesDir_ / "assets/i/broken.xml", "<MediaCatalog");
    root_.assets.push_back(AssetRef{"media.catalog.current", "media-catalog", "assets/i/broken.xml", 7, 0, "",
                                    AssetLocationKind::ProjectFiles});
    const RootManifest before = root_;
    std::error_code ec;
    EXPECT_EQ(appendImagesAndSaveRoot(filesDir_, root_, {photo()}, ec), 0U);
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_EQ(root_, before);
    EXPECT_EQ(filesIn("assets/i"), std::vector<std::string>{"broken.xml"});
}

// An interruption at any step of either write leaves the project opening at
// its last saved generation with that generation's catalogue.
TEST_F(MediaCatalogStoreTest, InterruptedAppendLeavesTheLastSavedStateIntact) {
    std::error_code ec;
    ASSERT_EQ(appendImagesAndSaveRoot(filesDir_, root_, {photo()}, ec), 1U) << ec.message();
    const RootManifest saved = root_;

    const struct {
        const char* file;  // "catalog" or "root"
        const char* step;
    } cases[] = {
        {"catalog", "create_dirs"}, {"catalog", "open"}, {"catalog", "write"}, {"catalog", "fsync"},
        {"catalog", "close"},       {"catalog", "rename"}, {"root", "open"}, {"root", "write"},
        {"root", "fsync"},          {"root", "close"},  {"root", "rename"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.step);
        const std::string prefix = std::string(c.file) == "catalog" ? "i_" : "root_";
        std::uint64_t generation = 0;
        RootManifest root = saved;
        {
            const FaultInjectorScope faults([&](std::string_view step, const stdfs::path& path) {
                return step == c.step && path.filename().string().rfind(prefix, 0) == 0 ? EIO : 0;
            });
            ec.clear();
            generation = appendImagesAndSaveRoot(filesDir_, root, {photo()}, ec);
        }
        EXPECT_EQ(generation, 0U);
        EXPECT_TRUE(ec);
        EXPECT_EQ(root.generation, saved.generation);
        if (std::string(c.file) == "catalog") {
            EXPECT_EQ(root, saved);  // untouched
        }

        const std::optional<RootManifest> latest = loadLatestSavedRoot(ProjectRootStore(filesDir_), ec);
        ASSERT_TRUE(latest.has_value());
        EXPECT_EQ(*latest, saved);
        const std::optional<MediaCatalog> catalog = loadCurrentMediaCatalog(*latest, filesDir_, ec);
        ASSERT_TRUE(catalog.has_value()) << ec.message();
        EXPECT_EQ(catalog->images.size(), 1U);
    }

    // Once the faults are gone the next save is the next generation.
    EXPECT_EQ(appendImagesAndSaveRoot(filesDir_, root_, {photo()}, ec), 2U) << ec.message();
}

TEST_F(MediaCatalogStoreTest, FailedRootSaveKeepsTheNewReferenceButNotTheGeneration) {
    stdfs::remove(filesDir_ / "roots/saved");
    writePlain(filesDir_ / "roots/saved", "a file where the folder belongs");
    std::error_code ec;
    EXPECT_EQ(appendImagesAndSaveRoot(filesDir_, root_, {photo()}, ec), 0U);
    EXPECT_TRUE(ec);
    EXPECT_EQ(root_.generation, 1U);  // the default, unchanged
    ASSERT_EQ(root_.assets.size(), 2U);
    EXPECT_EQ(root_.assets[1].id, "media.catalog.current");
    EXPECT_NE(root_.savedUtc, "2026-01-01T00:00:00Z");
    EXPECT_EQ(filesIn("assets/i").size(), 1U);  // the catalogue stays written
}

}  // namespace
}  // namespace kestrivan::store
