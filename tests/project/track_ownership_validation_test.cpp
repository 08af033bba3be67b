#include "project/project_service/track_ownership_validation.h"

#include "project/project_domain/alignment.h"
#include "project/project_domain/media_catalog.h"
#include "project/project_format/packs/track_pack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kestrivan::service {
namespace {

namespace stdfs = std::filesystem;
using domain::TrackObservation;

std::error_code generic(int code) { return {code, std::generic_category()}; }

class TempRoot {
public:
    TempRoot() {
        std::string pattern = (stdfs::temp_directory_path() / "kestrivan_ownership_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempRoot() {
        std::error_code ignored;
        stdfs::remove_all(path_, ignored);
    }
    const stdfs::path& path() const { return path_; }

private:
    stdfs::path path_;
};

// One pose of the fixture alignment: its image and the points it observes.
struct Pose {
    std::string imageId;
    std::uint32_t ordinal = 0;
    std::optional<std::vector<std::uint32_t>> observed;  // no block when empty
};

struct Range {
    std::uint64_t first;
    std::uint64_t count;
    std::string moment;
};

struct Fixture {
    domain::MediaCatalog catalog;
    domain::Alignment alignment;
    MomentIndex index;
    format::TrackPackReader tracks;
};

// Catalogue: a grid of moments m0, m1, m2; images a0, a1 in m0, b0 in m1 and
// z0 naming the moment "mx", which the grid does not have.
domain::MediaCatalog fixtureCatalog() {
    domain::MediaCatalog catalog;
    domain::TemporalCaptureGrid grid;
    grid.id = "grid";
    for (std::uint32_t i = 0; i < 3; ++i) {
        grid.moments.push_back({"m" + std::to_string(i), "", i});
    }
    catalog.temporalCaptureGrids.push_back(grid);
    const std::vector<std::pair<std::string, std::string>> images = {
        {"a0", "m0"}, {"a1", "m0"}, {"b0", "m1"}, {"z0", "mx"}};
    std::uint32_t ordinal = 0;
    for (const auto& [id, moment] : images) {
        domain::ImageRecord image;
        image.id = id;
        image.ordinal = ordinal++;
        image.temporalGridId = "grid";
        image.timeMomentId = moment;
        catalog.images.push_back(image);
    }
    return catalog;
}

// The index as the training source builds it before ownership is checked.
void buildIndex(Fixture& f) {
    const auto& grid = f.catalog.temporalCaptureGrids.front();
    for (const auto& moment : grid.moments) {
        f.index.momentPositions[moment.id] = static_cast<std::uint32_t>(f.index.moments.size());
        f.index.moments.emplace_back();
    }
    for (std::size_t i = 0; i < f.catalog.images.size(); ++i) {
        f.index.imageIndices[f.catalog.images[i].id] = i;
        const auto moment = f.index.momentPositions.find(f.catalog.images[i].timeMomentId);
        if (moment != f.index.momentPositions.end()) {
            f.index.moments[moment->second].images.push_back(i);
        }
    }
    for (const auto& range : f.alignment.temporalPointRanges) {
        const std::uint32_t moment = f.index.momentPositions.at(range.timeMomentId);
        MomentIndexEntry& entry = f.index.moments[moment];
        entry.pointRanges.push_back({range.firstPoint, range.pointCount, entry.pointCount});
        entry.pointCount += range.pointCount;
        f.index.rangesByFirst.push_back({range.firstPoint, range.pointCount, moment});
    }
}

void makeFixture(Fixture& f, const stdfs::path& folder, std::uint64_t points, const std::vector<Pose>& poses,
                 const std::vector<Range>& ranges) {
    f.catalog = fixtureCatalog();
    f.alignment.points3d = points;
    f.alignment.formatVersion = ranges.empty() ? 2 : 3;
    for (const Range& r : ranges) {
        f.alignment.temporalPointRanges.push_back({r.first, r.count, r.moment});
    }
    std::vector<format::TrackBlock> blocks;
    for (const Pose& pose : poses) {
        domain::CameraPose camera;
        camera.imageId = pose.imageId;
        camera.imageOrdinal = pose.ordinal;
        f.alignment.cameraPoses.push_back(camera);
        if (pose.observed) {
            std::vector<TrackObservation> observations;
            for (std::uint32_t point : *pose.observed) {
                observations.push_back({point, static_cast<std::uint32_t>(observations.size())});
            }
            format::appendTrackBlock(blocks, pose.ordinal, observations.data(), observations.size());
        }
    }
    const std::vector<std::uint8_t> pack = format::buildTrackPack(blocks);
    const stdfs::path packPath = folder / "tracks.pack";
    std::ofstream(packPath, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(pack.data()), static_cast<std::streamsize>(pack.size()));
    if (!f.tracks.open(packPath)) {
        throw std::runtime_error("track pack did not open");
    }
    buildIndex(f);
}

using Ranges = std::vector<MomentPointRange>;
using Rows = std::vector<std::uint64_t>;

TEST(TrackOwnershipValidationTest, RecordedRangesAreCheckedAgainstEveryObservation) {
    // Points 0..2 belong to m0, 3..5 to m1.
    const std::vector<Range> ranges = {{0, 3, "m0"}, {3, 3, "m1"}};
    struct Case {
        const char* name;
        std::vector<Pose> poses;
        std::error_code error;
    };
    const std::vector<Case> cases = {
        {"observations inside the image's moment", {{"a0", 0, {{0, 2}}}, {"b0", 2, {{3, 5}}}}, {}},
        {"observation of another moment's point", {{"a0", 0, {{0, 4}}}}, generic(EBADMSG)},
        {"point beyond the points pack", {{"b0", 2, {{6}}}}, generic(EBADMSG)},
        {"two poses with one image ordinal", {{"a0", 0, {}}, {"a1", 0, {}}}, generic(EINVAL)},
        {"catalogued image of a moment outside the grid", {{"z0", 3, {}}}, generic(EBADMSG)},
        {"uncatalogued image is counted, not checked", {{"ghost", 9, {{99, 4}}}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        Fixture f;
        makeFixture(f, root.path(), 6, c.poses, ranges);
        TrackOwnershipCounts counts;
        std::error_code ec = generic(EIO);
        EXPECT_EQ(validateTrackOwnership(f.index, f.alignment, f.catalog, f.tracks, root.path(), {}, {}, counts, ec),
                  !c.error);
        EXPECT_EQ(ec, c.error);
        if (!c.error) {
            // The recorded ranges are left as they were; no legacy store.
            EXPECT_EQ(f.index.moments[0].pointRanges, (Ranges{{0, 3, 0}}));
            EXPECT_EQ(counts.legacyOwnerMetadataBytes, 0U);
            EXPECT_EQ(counts.legacyOwnerSpillBytes, 0U);
            EXPECT_FALSE(stdfs::exists(root.path() / kLegacyOwnersScratchName));
        }
    }
}

TEST(TrackOwnershipValidationTest, CameraRowsAndCountsFollowThePoses) {
    TempRoot root;
    Fixture f;
    makeFixture(f, root.path(), 6,
                {{"b0", 2, {{3, 4, 5}}}, {"a0", 0, {{0}}}, {"ghost", 7, {{1, 2}}}, {"a1", 1, std::nullopt}},
                {{0, 3, "m0"}, {3, 3, "m1"}});
    TrackOwnershipCounts counts;
    std::vector<std::pair<unsigned long, unsigned long>> reports;
    std::error_code ec;
    ASSERT_TRUE(validateTrackOwnership(f.index, f.alignment, f.catalog, f.tracks, root.path(), {},
                                       [&](std::string_view name, unsigned long done, unsigned long total) {
                                           EXPECT_EQ(name, "Validating track ownership");
                                           reports.emplace_back(done, total);
                                       },
                                       counts, ec));
    EXPECT_EQ(f.index.moments[0].cameraRows, (Rows{1, 3}));
    EXPECT_EQ(f.index.moments[1].cameraRows, (Rows{0}));
    EXPECT_TRUE(f.index.moments[2].cameraRows.empty());
    EXPECT_EQ(counts.trackRows, 3U);
    EXPECT_EQ(counts.observations, 6U);
    EXPECT_EQ(reports, (std::vector<std::pair<unsigned long, unsigned long>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));
}

TEST(TrackOwnershipValidationTest, LegacyOwnersComeFromTheObservations) {
    struct Case {
        const char* name;
        std::vector<Pose> poses;
        std::error_code error;
        Ranges m0;
        Ranges m1;
    };
    const std::vector<Case> cases = {
        {"points join the moment that observes them; gaps stay unowned",
         {{"a0", 0, {{4, 0, 1}}}, {"b0", 2, {{2, 3}}}, {"a1", 1, {{0, 6}}}},
         {},
         {{0, 2, 0}, {4, 1, 2}, {6, 1, 3}},
         {{2, 2, 0}}},
        {"a point observed from two moments", {{"a0", 0, {{1}}}, {"b0", 2, {{1}}}}, generic(EBADMSG), {}, {}},
        {"point beyond the points pack", {{"a0", 0, {{8}}}}, generic(EBADMSG), {}, {}},
        {"uncatalogued image sets no owner", {{"ghost", 5, {{0, 1}}}, {"b0", 2, {{1}}}}, {}, {}, {{1, 1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        Fixture f;
        makeFixture(f, root.path(), 8, c.poses, {});
        TrackOwnershipCounts counts;
        std::error_code ec;
        EXPECT_EQ(validateTrackOwnership(f.index, f.alignment, f.catalog, f.tracks, root.path(), {}, {}, counts, ec),
                  !c.error);
        EXPECT_EQ(ec, c.error);
        if (!c.error) {
            EXPECT_EQ(f.index.moments[0].pointRanges, c.m0);
            EXPECT_EQ(f.index.moments[1].pointRanges, c.m1);
            EXPECT_TRUE(f.index.moments[2].pointRanges.empty());
            std::uint64_t owned = 0;
            for (const auto& r : c.m0) {
                owned += r.count;
            }
            EXPECT_EQ(f.index.moments[0].pointCount, owned);
            EXPECT_EQ(counts.legacyOwnerMetadataBytes, 4U * 8U);
            EXPECT_EQ(counts.legacyOwnerSpillBytes, 0U);
            EXPECT_FALSE(stdfs::exists(root.path() / kLegacyOwnersScratchName));
        }
    }
}

TEST(TrackOwnershipValidationTest, StopAndUnreadableBlocksEndTheCheck) {
    TempRoot root;
    {
        Fixture f;
        makeFixture(f, root.path(), 4, {{"a0", 0, {{0}}}}, {});
        std::stop_source stop;
        stop.request_stop();
        TrackOwnershipCounts counts;
        std::error_code ec;
        EXPECT_FALSE(
            validateTrackOwnership(f.index, f.alignment, f.catalog, f.tracks, root.path(), stop.get_token(), {}, counts, ec));
        EXPECT_EQ(ec, generic(ECANCELED));
    }
    {
        Fixture f;
        makeFixture(f, root.path(), 4, {{"a0", 0, {{0, 1, 2}}}}, {});
        // The reader reopens the file for every read.
        stdfs::resize_file(root.path() / "tracks.pack", stdfs::file_size(root.path() / "tracks.pack") - 8);
        TrackOwnershipCounts counts;
        std::error_code ec;
        EXPECT_FALSE(validateTrackOwnership(f.index, f.alignment, f.catalog, f.tracks, root.path(), {}, {}, counts, ec));
        EXPECT_EQ(ec, generic(EIO));
    }
}

TEST(LegacyPointOwnerStoreTest, SmallStoresStayInMemory) {
    TempRoot root;
    const stdfs::path scratch = root.path() / kLegacyOwnersScratchName;
    LegacyPointOwnerStore store;
    std::error_code ec;
    ASSERT_TRUE(store.init(LegacyPointOwnerStore::kInMemoryLimit, scratch, ec, {}));
    EXPECT_FALSE(store.paged());
    EXPECT_FALSE(stdfs::exists(scratch));
    EXPECT_EQ(store.metadataBytes(), 4U * LegacyPointOwnerStore::kInMemoryLimit);

    std::uint32_t owner = 0;
    ASSERT_TRUE(store.ownerOf(LegacyPointOwnerStore::kInMemoryLimit - 1, owner, ec));
    EXPECT_EQ(owner, kNoMoment);
    ASSERT_TRUE(store.setOwner(7, 2, ec));
    ASSERT_TRUE(store.ownerOf(7, owner, ec));
    EXPECT_EQ(owner, 2U);
    EXPECT_FALSE(store.ownerOf(LegacyPointOwnerStore::kInMemoryLimit, owner, ec));
    EXPECT_EQ(ec, generic(EINVAL));
    EXPECT_EQ(store.page(0, ec), nullptr);
    EXPECT_EQ(ec, generic(EBADMSG));
}

TEST(LegacyPointOwnerStoreTest, InitFailures) {
    TempRoot root;
    struct Case {
        const char* name;
        std::uint64_t count;
        stdfs::path scratch;
        bool cancel;
        std::error_code error;
    };
    const std::vector<Case> cases = {
        {"count too large", 0x2000000000000000ULL, root.path() / "s", false, generic(EOVERFLOW)},
        {"scratch folder missing", LegacyPointOwnerStore::kInMemoryLimit + 1, root.path() / "no" / "s", false,
         generic(EIO)},
        {"stop while filling", LegacyPointOwnerStore::kInMemoryLimit + 1, root.path() / "s", true,
         generic(ECANCELED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyPointOwnerStore store;
        std::error_code ec;
        int polls = 0;
        EXPECT_FALSE(store.init(c.count, c.scratch, ec, [&] { return c.cancel && ++polls > 3; }));
        EXPECT_EQ(ec, c.error);
    }
}

TEST(LegacyPointOwnerStoreTest, LargeStoresPageThroughTheScratchFile) {
    TempRoot root;
    const stdfs::path scratch = root.path() / kLegacyOwnersScratchName;
    const std::uint64_t count = LegacyPointOwnerStore::kInMemoryLimit + 1;
    const std::uint64_t lastPage = count / LegacyPointOwnerStore::kPageEntries;
    LegacyPointOwnerStore store;
    std::error_code ec;
    ASSERT_TRUE(store.init(count, scratch, ec, {}));
    EXPECT_TRUE(store.paged());
    EXPECT_EQ(stdfs::file_size(scratch), 4 * count);
    EXPECT_EQ(store.metadataBytes(), 4194304U);

    // Twice as many pages as slots, so every page is evicted and reloaded.
    for (std::uint64_t p = 0; p < 32; ++p) {
        ASSERT_TRUE(store.setOwner(p * LegacyPointOwnerStore::kPageEntries + p, static_cast<std::uint32_t>(p), ec));
    }
    ASSERT_TRUE(store.setOwner(count - 1, 77, ec));  // the one owner of the short last page
    for (std::uint64_t p = 0; p < 32; ++p) {
        std::uint32_t owner = 0;
        ASSERT_TRUE(store.ownerOf(p * LegacyPointOwnerStore::kPageEntries + p, owner, ec));
        EXPECT_EQ(owner, p);
        ASSERT_TRUE(store.ownerOf(p * LegacyPointOwnerStore::kPageEntries + p + 1, owner, ec));
        EXPECT_EQ(owner, kNoMoment);
    }
    std::uint32_t owner = 0;
    ASSERT_TRUE(store.ownerOf(count - 1, owner, ec));
    EXPECT_EQ(owner, 77U);
    EXPECT_EQ(lastPage, 512U);

    // Evicted pages were written back little-endian at their offsets, and
    // the file never grows past its owners.
    std::ifstream in(scratch, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(4 * (5 * LegacyPointOwnerStore::kPageEntries + 5)));
    unsigned char bytes[4] = {};
    in.read(reinterpret_cast<char*>(bytes), 4);
    EXPECT_EQ(bytes[0], 5);
    EXPECT_EQ(bytes[1] | bytes[2] | bytes[3], 0);
    EXPECT_EQ(stdfs::file_size(scratch), 4 * count);
}

TEST(TrackOwnershipValidationTest, LargeLegacyAlignmentUsesTheScratchFile) {
    TempRoot root;
    Fixture f;
    const std::uint64_t count = LegacyPointOwnerStore::kInMemoryLimit + 1;
    const auto far = static_cast<std::uint32_t>(count - 1);
    makeFixture(f, root.path(), count, {{"a0", 0, {{0, far}}}, {"b0", 2, {{1, 70000}}}}, {});
    TrackOwnershipCounts counts;
    std::error_code ec;
    ASSERT_TRUE(validateTrackOwnership(f.index, f.alignment, f.catalog, f.tracks, root.path(), {}, {}, counts, ec))
        << ec.message();
    EXPECT_TRUE(stdfs::exists(root.path() / kLegacyOwnersScratchName));
    EXPECT_EQ(f.index.moments[0].pointRanges, (Ranges{{0, 1, 0}, {far, 1, 1}}));
    EXPECT_EQ(f.index.moments[1].pointRanges, (Ranges{{1, 1, 0}, {70000, 1, 1}}));
    EXPECT_EQ(counts.legacyOwnerMetadataBytes, 4194304U);
    EXPECT_EQ(counts.legacyOwnerSpillBytes, 4 * count);
}

}  // namespace
}  // namespace kestrivan::service
