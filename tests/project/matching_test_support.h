#pragma once

// A project opened for writing with what a matching run reads: a media
// catalogue whose first image has an ignored mask, and a match bundle of
// two stages, all committed as the current state.

#include "project_service_test_support.h"

#include "project/project_domain/match_pair.h"
#include "project/project_fs/asset_write_journal.h"
#include "project/project_service/root_asset_refs.h"
#include "project/project_store/match_store.h"
#include "project/project_store/media_catalog_store.h"

#include <memory>

namespace kestrivan::service_test {

inline std::vector<std::uint8_t> grayMaskPng(std::uint32_t width, std::uint32_t height, std::uint8_t salt = 0)
{
    std::vector<std::uint8_t> out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    const auto put32 = [&](std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    };
    const auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
        put32(static_cast<std::uint32_t>(data.size()));
        out.insert(out.end(), type, type + 4);
        out.insert(out.end(), data.begin(), data.end());
        put32(0);
    };
    std::vector<std::uint8_t> header;
    for (const auto value : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            header.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    header.insert(header.end(), {8, 0, 0, 0, 0});
    chunk("IHDR", header);
    chunk("IDAT", {0x78, 0x9C, 0x01, 0x02, salt});
    chunk("IEND", {});
    return out;
}

inline domain::MatchPair matchPair(std::uint32_t a, std::uint32_t b, std::uint32_t count)
{
    domain::MatchPair pair;
    pair.imageOrdinalA = a;
    pair.imageOrdinalB = b;
    pair.matchCount = count;
    for (std::uint32_t i = 0; i < count; ++i) {
        pair.indicesA.push_back(i);
        pair.indicesB.push_back(i + 100);
    }
    return pair;
}

class MatchingProjectFixture : public ServiceFixture {
public:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        service_ = std::make_unique<service::ProjectService>(paths());
        std::error_code ec;
        ASSERT_TRUE(service_->createProject(kvx(), "Site", ec)) << ec.message();

        domain::MediaCatalog catalog;
        catalog.assetId = "media_catalog_test";
        for (std::uint32_t ordinal = 0; ordinal < 3; ++ordinal) {
            domain::ImageRecord image;
            image.id = "img_" + std::to_string(ordinal);
            image.ordinal = ordinal;
            image.displayName = "IMG.JPG";
            image.originalPath = "/photos/IMG" + std::to_string(ordinal) + ".JPG";
            image.width = 4;
            image.height = 3;
            catalog.images.push_back(image);
        }
        const auto png = grayMaskPng(4, 3);
        const auto mask = store::writeImageMaskAsset(filesDir(), "img_0", png.data(), png.size(), 4, 3, ec);
        ASSERT_FALSE(ec) << ec.message();
        catalog.images[0].ignoredMaskPath = mask.path.generic_string();
        catalog.images[0].ignoredMaskSizeBytes = mask.sizeBytes;
        catalog.images[0].ignoredMaskSha256 = mask.sha256;
        catalog.images[0].ignoredMaskIgnoredPixels = 5;
        maskPath_ = filesDir() / mask.path;
        const auto media = store::writeMediaCatalogAsset(filesDir(), catalog, ec);
        ASSERT_FALSE(media.id.empty()) << ec.message();

        store::SaveMatchBundleInput input;
        input.stages.push_back({"basic", {matchPair(0, 1, 3), matchPair(1, 2, 2)}});
        input.stages.push_back({"fine", {matchPair(0, 1, 4), matchPair(0, 2, 1), matchPair(1, 2, 6)}});
        input.algorithm = "hamming";
        input.algorithmVersion = "2";
        input.settingsHash = "s";
        input.inputFingerprint = "i";
        const auto saved = store::MatchStore(filesDir()).saveMatchBundleAssets(input, ec);
        ASSERT_FALSE(saved.asset.id.empty()) << ec.message();
        bundle_ = saved.bundle;

        auto next = service_->root();
        service::upsertAssetRef(next, media);
        service::upsertAssetRef(next, saved.asset);
        ASSERT_TRUE(service_->commitMutation(next, "fixture", "fixture", ec, nullptr)) << ec.message();
    }

    // The journal a matching task holds: the working session's assets
    // folder, then the files folder's.
    std::unique_ptr<fs::AssetWriteJournal> taskJournal(const service::ProjectService* service = nullptr) const
    {
        if (service == nullptr) {
            service = service_.get();
        }
        std::vector<sfs::path> roots;
        if (service->workingSession()) {
            roots.push_back(service->workingSession()->sessionDir / "assets");
        }
        roots.push_back(filesDir() / "assets");
        return std::make_unique<fs::AssetWriteJournal>(roots);
    }

    sfs::path pathOf(const std::string& id) const
    {
        const auto* ref = service::findAssetRefById(service_->root(), id);
        EXPECT_NE(ref, nullptr) << id;
        return ref == nullptr ? sfs::path() : *store::resolveAssetRefPath(service_->assetReadContext(), *ref);
    }

    // Changes the file's content, not its size.
    static void flipFirstByte(const sfs::path& path)
    {
        auto text = readText(path);
        text[0] = static_cast<char>(text[0] ^ 0x20);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    // Commits a change of the project name, as another operation would.
    void commitOtherChange()
    {
        auto next = service_->root();
        next.projectName += " changed";
        std::error_code ec;
        ASSERT_TRUE(service_->commitMutation(next, "rename", "project_name", ec, nullptr)) << ec.message();
    }

    std::unique_ptr<service::ProjectService> service_;
    domain::MatchBundle bundle_;
    sfs::path maskPath_;
};

} // namespace kestrivan::service_test
