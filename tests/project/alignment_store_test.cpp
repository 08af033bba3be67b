#include "project/project_store/alignment_store.h"

#include "pack_test_support.h"
#include "project/project_format/packs/gaussian_splat_pack.h"
#include "project/project_format/packs/keypoint_pack.h"
#include "project/project_format/packs/points3d_pack.h"
#include "project/project_format/packs/track_pack.h"
#include "project/project_fs/sha256.h"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

namespace kestrivan::store {
namespace {

namespace fsys = std::filesystem;
using domain::Alignment;
using domain::AssetRef;
using domain::Point3D;
using domain::RootManifest;
using domain::TrackObservation;
using packtest::Bytes;

std::error_code generic(int value) { return {value, std::generic_category()}; }

std::string shaOf(const Bytes& bytes) { return fs::Sha256::hash(bytes.data(), bytes.size()); }

// A version 2 alignment with one calibration group and two aligned poses,
// whose timing adds up.
Alignment baseAlignment(std::uint32_t formatVersion = 2) {
    Alignment a;
    a.id = "alignment_test";
    a.formatVersion = formatVersion;
    a.algorithm = "incremental";
    a.totalImages = 2;
    a.alignedImages = 2;
    a.inputPreparationElapsedMs = 1;
    a.calibrationElapsedMs = 2;
    a.seedInitializationElapsedMs = 3;
    a.incrementalReconstructionElapsedMs = 4;
    a.resultPreparationElapsedMs = 5;
    a.totalElapsedMs = 15;
    domain::AlignmentCalibrationGroup group;
    group.id = "g1";
    group.projection = "frame";
    group.width = 640;
    group.height = 480;
    group.f = 500.0;
    group.principalX = 320.0;
    group.principalY = 240.0;
    a.calibrationGroups.push_back(group);
    for (const auto& [id, ordinal] : {std::pair<const char*, std::uint32_t>{"img-a", 3}, {"img-b", 8}}) {
        a.calibrationOwners.push_back({id, ordinal, "g1"});
        domain::CameraPose pose;
        pose.imageId = id;
        pose.imageOrdinal = ordinal;
        pose.aligned = true;
        pose.cameraGroupId = "g1";
        pose.qw = 1.0F;
        a.cameraPoses.push_back(pose);
    }
    a.colorSourceType = "rgb";
    return a;
}

std::vector<Point3D> makePoints(std::size_t n) {
    std::vector<Point3D> points(n);
    for (std::size_t i = 0; i < n; ++i) {
        points[i].x = static_cast<float>(i);
        points[i].y = -static_cast<float>(i) * 0.5F;
        points[i].z = 2.0F;
        points[i].r = static_cast<std::uint8_t>(i);
        points[i].valid = i % 7 != 0;
    }
    return points;
}

domain::KeypointRecord keypoint(float x) {
    domain::KeypointRecord k;
    k.x = x;
    k.y = x + 1.0F;
    k.scale = 2.0F;
    k.robustR = 0.5F;
    return k;
}

// Two images of 10 points; with `formatVersion` 4 each observation's
// keypoint index is a row of its image's coordinates.
SaveAlignmentInput makeInput(std::uint32_t formatVersion = 2, std::size_t pointCount = 10) {
    SaveAlignmentInput input;
    input.alignment = baseAlignment(formatVersion);
    input.points = makePoints(pointCount);
    input.tracks.push_back({"img-a", 3, {{0, 0}, {1, 1}, {2, 2}}});
    input.tracks.push_back({"img-b", 8, {{1, 0}, {4, 1}}});
    if (formatVersion == 4) {
        input.observationCoordinates.push_back({"img-a", 3, {keypoint(1), keypoint(2), keypoint(3)}});
        input.observationCoordinates.push_back({"img-b", 8, {keypoint(4), keypoint(5)}});
    }
    if (formatVersion == 3 && pointCount != 0) {
        input.alignment.temporalPointRanges.push_back({0, pointCount, "moment-0"});
    }
    return input;
}

RootManifest rootWith(std::vector<AssetRef> assets, std::uint32_t formatVersion = 7) {
    RootManifest root;
    root.formatVersion = formatVersion;
    root.assets = std::move(assets);
    return root;
}

class AlignmentStoreTest : public ::testing::Test {
protected:
    [[nodiscard]] const fsys::path& files() const { return folder_.path(); }

    AssetRef save(const SaveAlignmentInput& input, std::error_code& ec) const {
        return AlignmentStore(files()).saveAlignmentAssets(input, ec);
    }

    AssetRef saveOk(const SaveAlignmentInput& input) const {
        std::error_code ec;
        const AssetRef ref = save(input, ec);
        EXPECT_FALSE(ec) << ec.message();
        return ref;
    }

    [[nodiscard]] std::string log() const {
        std::ifstream in(files() / "logs/project.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The last line of `event`, or the empty text.
    [[nodiscard]] std::string lastEvent(const std::string& event) const {
        std::istringstream lines(log());
        std::string line;
        std::string found;
        while (std::getline(lines, line)) {
            if (line.find("event=\"" + event + "\"") != std::string::npos) {
                found = line;
            }
        }
        return found;
    }

    [[nodiscard]] std::vector<std::string> filesIn(const char* relative) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fsys::directory_iterator(files() / relative, ec)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // A deletion-mask asset for `flags`, stored in "assets/a" under `name`.
    AssetRef deletionAsset(const std::string& key, const std::vector<std::uint8_t>& flags,
                           const std::string& name = "mask.bin") const {
        const Bytes bytes = format::writeSplatDeletedMaskPack(flags);
        fsys::create_directories(files() / "assets/a");
        packtest::writeFileBytes(files() / "assets/a" / name, bytes);
        AssetRef ref;
        ref.id = key;
        ref.kind = kAlignmentPointDeletionsAssetKind;
        ref.path = "assets/a/" + name;
        ref.sizeBytes = bytes.size();
        ref.sha256 = shaOf(bytes);
        return ref;
    }

    packtest::TempFolder folder_;
};

TEST_F(AlignmentStoreTest, SavedAlignmentLoadsBackWithItsPacks) {
    const SaveAlignmentInput input = makeInput(2, 5000);
    const AssetRef ref = saveOk(input);

    EXPECT_EQ(ref.id, "alignment.current");
    EXPECT_EQ(ref.kind, "alignment");
    EXPECT_EQ(ref.formatVersion, 2U);
    EXPECT_EQ(ref.location, domain::AssetLocationKind::ProjectFiles);
    const Bytes document = packtest::readFileBytes(files() / ref.path);
    EXPECT_EQ(ref.sizeBytes, document.size());
    EXPECT_EQ(ref.sha256, shaOf(document));
    EXPECT_EQ(ref.path.generic_string(), "assets/a/a_" + shaOf(document).substr(0, 12) + "_v2.xml");

    std::error_code ec = generic(EIO);
    const std::optional<Alignment> loaded = loadCurrentAlignment(rootWith({ref}), files(), ec);
    ASSERT_TRUE(loaded.has_value()) << ec.message();
    EXPECT_FALSE(ec);
    EXPECT_EQ(loaded->pointDeletions, nullptr);
    EXPECT_TRUE(loaded->pointDeletionsSha256.empty());

    Alignment expected = input.alignment;
    expected.points3d = 5000;
    expected.observations = 5;
    expected.pointsPack = loaded->pointsPack;
    expected.tracksPack = loaded->tracksPack;
    EXPECT_EQ(*loaded, expected);
    EXPECT_EQ(loaded->pointsPack.formatVersion, 2U);
    EXPECT_EQ(loaded->tracksPack.formatVersion, 1U);

    const fsys::path pointsPath = files() / loaded->pointsPack.path;
    const fsys::path tracksPath = files() / loaded->tracksPack.path;
    EXPECT_EQ(loaded->pointsPack.path, "assets/a/p_" + loaded->pointsPack.sha256.substr(0, 12) + "_v2.qd3dpoints");
    EXPECT_EQ(loaded->tracksPack.path, "assets/a/t_" + loaded->tracksPack.sha256.substr(0, 12) + "_v1.qdtrackpack");
    EXPECT_EQ(shaOf(packtest::readFileBytes(pointsPath)), loaded->pointsPack.sha256);
    EXPECT_EQ(shaOf(packtest::readFileBytes(tracksPath)), loaded->tracksPack.sha256);

    EXPECT_EQ(format::readAllPoints3D(format::Points3DPackReader(pointsPath)), input.points);
    const format::TrackPackReader tracks(tracksPath);
    for (const domain::ImageTracks& image : input.tracks) {
        EXPECT_EQ(tracks.readImageBlockOrEmpty(image.imageOrdinal), image.observations);
    }

    // Only the packs and the document: no temporary folder is left.
    EXPECT_EQ(filesIn("assets/a").size(), 3U);
    const std::string success = lastEvent("asset.alignment.write.success");
    EXPECT_NE(success.find("asset_ref=\"alignment.current:alignment\""), std::string::npos) << success;
    EXPECT_NE(lastEvent("asset.alignment.write.start").find("observation_count=\"5\""), std::string::npos);
    EXPECT_NE(lastEvent("asset.points3d_pack.write.success").find("point_count=\"5000\""), std::string::npos);
    EXPECT_NE(lastEvent("asset.track_pack.write.success").find("track_image_count=\"2\""), std::string::npos);
}

TEST_F(AlignmentStoreTest, FormatVersionFourStoresItsObservationCoordinates) {
    const SaveAlignmentInput input = makeInput(4);
    const AssetRef ref = saveOk(input);
    EXPECT_EQ(ref.formatVersion, 4U);
    EXPECT_NE(ref.path.generic_string().find("_v4.xml"), std::string::npos);

    std::error_code ec;
    const std::optional<Alignment> loaded = loadCurrentAlignment(rootWith({ref}), files(), ec);
    ASSERT_TRUE(loaded.has_value()) << ec.message();
    ASSERT_TRUE(loaded->observationCoordinates.has_value());
    const domain::ObservationCoordinatesRef& coordinates = *loaded->observationCoordinates;
    EXPECT_EQ(coordinates.imageCount, 2U);
    EXPECT_EQ(coordinates.keypointCount, 5U);
    EXPECT_EQ(coordinates.path, "assets/f/k_" + coordinates.sha256.substr(0, 12) + "_v1.qdkptpack");
    format::KeypointPackReader reader;
    ASSERT_TRUE(reader.open(files() / coordinates.path));
    EXPECT_EQ(shaOf(packtest::readFileBytes(files() / coordinates.path)), coordinates.sha256);
    const auto rows = format::readKeypointPackImage(reader, 8);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2U);
    EXPECT_EQ(rows->at(1).x, 5.0F);

    // Coordinate images need not come by increasing ordinal.
    SaveAlignmentInput reversed = makeInput(4);
    std::swap(reversed.observationCoordinates[0], reversed.observationCoordinates[1]);
    packtest::TempFolder other;
    const AssetRef reversedRef = AlignmentStore(other.path()).saveAlignmentAssets(reversed, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(reversedRef.id, "alignment.current");
    // Their blocks keep the input order (8, then 3); the index is sorted.
    const std::optional<Alignment> reloaded = loadCurrentAlignment(rootWith({reversedRef}), other.path(), ec);
    ASSERT_TRUE(reloaded.has_value() && reloaded->observationCoordinates.has_value()) << ec.message();
    format::KeypointPackReader reversedReader;
    ASSERT_TRUE(reversedReader.open(other.path() / reloaded->observationCoordinates->path));
    const auto& index = reversedReader.indexEntries();
    ASSERT_EQ(index.size(), 2U);
    EXPECT_EQ(index[0].imageOrdinal, 3U);
    EXPECT_EQ(index[1].imageOrdinal, 8U);
    EXPECT_LT(index[1].blockOffset, index[0].blockOffset);
}

TEST_F(AlignmentStoreTest, StructureRulesDecideWhatIsSaved) {
    struct Case {
        const char* name;
        std::uint32_t formatVersion;
        std::size_t points;
        std::function<void(SaveAlignmentInput&)> change;
        bool saved;
    };
    const auto nothing = [](SaveAlignmentInput&) {};
    const auto ranges = [](std::vector<domain::TemporalPointRange> list) {
        return [list](SaveAlignmentInput& in) { in.alignment.temporalPointRanges = list; };
    };
    const std::vector<Case> cases = {
        {"version 2 with points and no ranges", 2, 10, nothing, true},
        {"version 3 with points and no ranges", 3, 10, ranges({}), false},
        {"version 3 without points or ranges", 3, 0, [](SaveAlignmentInput& in) { in.tracks.clear(); }, true},
        {"version 3 ranges (0, 10) and (10, 5) over 15", 3, 15, ranges({{0, 10, "m0"}, {10, 5, "m1"}}), true},
        {"ranges starting at 1", 3, 15, ranges({{1, 14, "m0"}}), false},
        {"ranges covering 14 of 15", 3, 15, ranges({{0, 14, "m0"}}), false},
        {"a range of 0 points", 3, 15, ranges({{0, 0, "m0"}, {0, 15, "m1"}}), false},
        {"a range without a moment", 3, 15, ranges({{0, 15, ""}}), false},
        {"ranges in version 2", 2, 15, ranges({{0, 15, "m0"}}), false},
        {"version 4 with a range", 4, 10, ranges({{0, 10, "m0"}}), false},
        {"version 2 with an observation-coordinates reference", 2, 10,
         [](SaveAlignmentInput& in) { in.alignment.observationCoordinates = domain::ObservationCoordinatesRef{}; },
         false},
        {"version 2 with observation coordinates", 2, 10,
         [](SaveAlignmentInput& in) {
             in.observationCoordinates.push_back({"img-a", 3, {}});
         },
         false},
        {"version 4 without observation coordinates", 4, 10,
         [](SaveAlignmentInput& in) { in.observationCoordinates.clear(); }, false},
        {"version 4 image without an aligned pose", 4, 10,
         [](SaveAlignmentInput& in) { in.alignment.cameraPoses[1].aligned = false; }, false},
        {"version 4 image whose pose has another id", 4, 10,
         [](SaveAlignmentInput& in) { in.observationCoordinates[1].imageId = "img-x"; }, false},
        {"version 4 repeated coordinate image", 4, 10,
         [](SaveAlignmentInput& in) { in.observationCoordinates.push_back(in.observationCoordinates[0]); }, false},
        {"version 4 track image without coordinates", 4, 10,
         [](SaveAlignmentInput& in) { in.observationCoordinates.pop_back(); }, false},
        {"version 4 repeated track image", 4, 10,
         [](SaveAlignmentInput& in) {
             in.tracks.push_back({"img-a", 3, {}});
         },
         false},
        {"version 4 keypoint index equal to the row count", 4, 10,
         [](SaveAlignmentInput& in) { in.tracks[1].observations[1].keypointIndex = 2; }, false},
        {"version 4 point index equal to the point count", 4, 10,
         [](SaveAlignmentInput& in) { in.tracks[1].observations[1].point3dIndex = 10; }, false},
        {"version 4 one image naming a point twice", 4, 10,
         [](SaveAlignmentInput& in) { in.tracks[0].observations[1].point3dIndex = 0; }, false},
        {"version 4 one image using a keypoint twice", 4, 10,
         [](SaveAlignmentInput& in) { in.tracks[0].observations[1].keypointIndex = 0; }, false},
        {"version 4 two images observing one point", 4, 10,
         [](SaveAlignmentInput& in) { in.tracks[1].observations[0].point3dIndex = 0; }, true},
        {"version 4 negative scale", 4, 10,
         [](SaveAlignmentInput& in) { in.observationCoordinates[0].keypoints[2].scale = -1.0F; }, false},
        {"version 4 not-a-number response", 4, 10,
         [](SaveAlignmentInput& in) {
             in.observationCoordinates[1].keypoints[0].response = std::numeric_limits<float>::quiet_NaN();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        packtest::TempFolder folder;
        SaveAlignmentInput input = makeInput(c.formatVersion, c.points);
        c.change(input);
        std::error_code ec;
        const AssetRef ref = AlignmentStore(folder.path()).saveAlignmentAssets(input, ec);
        if (c.saved) {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(ref.id, "alignment.current");
            std::error_code loadEc;
            EXPECT_TRUE(loadCurrentAlignment(rootWith({ref}), folder.path(), loadEc).has_value()) << loadEc.message();
        } else {
            EXPECT_EQ(ec, generic(EINVAL));
            EXPECT_EQ(ref, AssetRef{});
            EXPECT_FALSE(fsys::exists(folder.path() / "assets"));
            std::ifstream in(folder.path() / "logs/project.log");
            std::stringstream text;
            text << in.rdbuf();
            EXPECT_NE(text.str().find("event=\"asset.alignment.write.fail\""), std::string::npos);
            EXPECT_NE(text.str().find("reason=\"invalid_temporal_point_ranges\""), std::string::npos);
        }
    }
}

TEST_F(AlignmentStoreTest, MissingReadersAreAStructureFailure) {
    const SaveAlignmentInput input = makeInput();
    StreamedAlignmentInput streamed = borrowStreamedAlignmentInput(input);
    streamed.readTracks = nullptr;
    std::error_code ec;
    EXPECT_EQ(AlignmentStore(files()).saveAlignmentAssets(streamed, ec), AssetRef{});
    EXPECT_EQ(ec, generic(EINVAL));
    EXPECT_NE(lastEvent("asset.alignment.write.fail").find("reason=\"invalid_temporal_point_ranges\""),
              std::string::npos);
}

TEST_F(AlignmentStoreTest, TimingMustAddUpToTheTotal) {
    for (const std::int64_t delta : {-1, 1}) {
        SCOPED_TRACE(delta);
        SaveAlignmentInput input = makeInput();
        input.alignment.totalElapsedMs = static_cast<std::uint64_t>(15 + delta);
        std::error_code ec;
        EXPECT_EQ(save(input, ec), AssetRef{});
        EXPECT_EQ(ec, generic(EINVAL));
        const std::string line = lastEvent("asset.alignment.write.fail");
        EXPECT_NE(line.find("reason=\"invalid_timing_partition\""), std::string::npos) << line;
        EXPECT_NE(line.find("error=\"Invalid argument\""), std::string::npos) << line;
    }
    SaveAlignmentInput huge = makeInput();
    huge.alignment.inputPreparationElapsedMs = std::numeric_limits<std::uint64_t>::max();
    huge.alignment.calibrationElapsedMs = 2;
    huge.alignment.totalElapsedMs = 1;
    std::error_code ec;
    EXPECT_EQ(save(huge, ec), AssetRef{});
    EXPECT_EQ(ec, generic(EINVAL));
}

TEST_F(AlignmentStoreTest, EmptyTrackListGivesAnEmptyTrackPack) {
    SaveAlignmentInput input = makeInput();
    input.tracks.clear();
    const AssetRef ref = saveOk(input);
    std::error_code ec;
    const std::optional<Alignment> loaded = loadCurrentAlignment(rootWith({ref}), files(), ec);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->observations, 0U);
    EXPECT_EQ(fsys::file_size(files() / loaded->tracksPack.path), 128U);
    EXPECT_NE(lastEvent("asset.alignment.write.start").find("observation_count=\"0\""), std::string::npos);
}

TEST_F(AlignmentStoreTest, TrackPackFailureKeepsThePublishedPointPack) {
    const SaveAlignmentInput input = makeInput();
    // Occupy the track pack's content name with a folder.
    std::ostringstream pack(std::ios::binary);
    format::writeTrackPack(pack, input.tracks);
    const std::string bytes = pack.str();
    const std::string name = "t_" + fs::Sha256::hash(bytes.data(), bytes.size()).substr(0, 12) + "_v1.qdtrackpack";
    fsys::create_directories(files() / "assets/a" / name);

    std::error_code ec;
    EXPECT_EQ(save(input, ec), AssetRef{});
    EXPECT_EQ(ec, generic(EEXIST));
    const std::string line = lastEvent("asset.alignment.write.fail");
    EXPECT_NE(line.find("reason=\"write_track_pack\" path=\"\" error="), std::string::npos) << line;
    const std::vector<std::string> left = filesIn("assets/a");
    ASSERT_EQ(left.size(), 2U);
    EXPECT_EQ(left[0].substr(0, 2), "p_");
    EXPECT_EQ(left[1], name);
}

TEST_F(AlignmentStoreTest, DocumentWriteFailureIsAnInputOutputError) {
    const SaveAlignmentInput input = makeInput();
    std::string documentName;
    {
        packtest::TempFolder other;
        std::error_code ec;
        documentName = AlignmentStore(other.path()).saveAlignmentAssets(input, ec).path.filename().string();
        ASSERT_FALSE(ec);
    }
    // The same alignment writes the same document name; a folder holds it.
    fsys::create_directories(files() / "assets/a" / documentName / "child");
    std::error_code ec;
    EXPECT_EQ(save(input, ec), AssetRef{});
    EXPECT_EQ(ec, generic(EIO));
    EXPECT_NE(lastEvent("asset.alignment.write.fail").find("reason=\"write_alignment_xml\""), std::string::npos);

    // The packs stay unreferenced; a later run adopts them and succeeds.
    const auto packsIn = [this] {
        std::vector<std::string> packs;
        for (const std::string& name : filesIn("assets/a")) {
            if (name.starts_with("p_") || name.starts_with("t_")) {
                packs.push_back(name);
            }
        }
        return packs;
    };
    const std::vector<std::string> packs = packsIn();
    EXPECT_EQ(packs.size(), 2U);
    fsys::remove_all(files() / "assets/a" / documentName);
    const AssetRef ref = saveOk(input);
    EXPECT_EQ(ref.path.filename().string(), documentName);
    EXPECT_EQ(packsIn(), packs);
}

TEST_F(AlignmentStoreTest, DocumentItsReaderRefusesIsNotPublished) {
    SaveAlignmentInput input = makeInput();
    // Three images but two calibration owners: written, yet unreadable.
    input.alignment.totalImages = 3;
    std::error_code ec;
    EXPECT_EQ(save(input, ec), AssetRef{});
    EXPECT_EQ(ec, generic(EINVAL));
    EXPECT_NE(lastEvent("asset.alignment.write.fail").find("reason=\"metadata_roundtrip_validation\""),
              std::string::npos);
    for (const std::string& name : filesIn("assets/a")) {
        EXPECT_NE(name.substr(0, 2), "a_") << name;
    }
}

TEST_F(AlignmentStoreTest, ReaderExceptionsPassThroughAndLeaveNoPack) {
    const SaveAlignmentInput input = makeInput();
    StreamedAlignmentInput streamed = borrowStreamedAlignmentInput(input);
    streamed.readPoints = [](std::uint64_t, std::span<Point3D>) { throw std::runtime_error("spool read failed"); };
    std::error_code ec;
    EXPECT_THROW(AlignmentStore(files()).saveAlignmentAssets(streamed, ec), std::runtime_error);
    EXPECT_TRUE(filesIn("assets/a").empty());
}

TEST_F(AlignmentStoreTest, LoadFailuresCarryTheirCodes) {
    const AssetRef saved = saveOk(makeInput());
    AssetRef missing = saved;
    missing.path = "assets/a/a_000000000000_v2.xml";
    AssetRef escaping = saved;
    escaping.path = "../outside.xml";
    fsys::create_directories(files() / "assets/a");
    std::ofstream(files() / "assets/a/broken.xml") << "<Alignment fileType=\"other\"/>";
    AssetRef broken = saved;
    broken.path = "assets/a/broken.xml";
    AssetRef otherId = saved;
    otherId.id = "alignment.previous";

    struct Case {
        const char* name;
        std::vector<AssetRef> assets;
        int code;
    };
    const std::vector<Case> cases = {
        {"no alignment.current", {otherId}, ENOENT},
        {"missing document", {missing, saved}, ENOENT},
        {"path leaving the project", {escaping}, EINVAL},
        {"document of another kind", {broken}, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        EXPECT_FALSE(loadCurrentAlignment(rootWith(c.assets), files(), ec).has_value());
        EXPECT_EQ(ec, generic(c.code));
    }
}

TEST_F(AlignmentStoreTest, PointDeletionsAreCheckedAndAttached) {
    const AssetRef saved = saveOk(makeInput(2, 1000));
    std::error_code ec;
    const Alignment alignment = *loadCurrentAlignment(rootWith({saved}), files(), ec);
    const std::string key = kAlignmentPointDeletionsIdPrefix + alignment.pointsPack.sha256;
    std::vector<std::uint8_t> flags(1000, 0);
    flags[0] = 1;
    flags[999] = 1;
    flags[500] = 1;
    const AssetRef good = deletionAsset(key, flags);
    EXPECT_EQ(good.sizeBytes, 1128U);

    const std::optional<Alignment> loaded = loadCurrentAlignment(rootWith({saved, good}), files(), ec);
    ASSERT_TRUE(loaded.has_value()) << ec.message();
    ASSERT_NE(loaded->pointDeletions, nullptr);
    EXPECT_EQ(*loaded->pointDeletions, flags);
    EXPECT_EQ(loaded->pointDeletionsSha256, good.sha256);

    // Applied to the points read back, exactly the flagged points are marked.
    std::vector<Point3D> points =
        *format::readAllPoints3D(format::Points3DPackReader(files() / loaded->pointsPack.path));
    std::size_t marked = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i].deleted = (*loaded->pointDeletions)[i];
        marked += points[i].deleted;
    }
    EXPECT_EQ(marked, 3U);
    EXPECT_EQ(points[500].deleted, 1U);
}

TEST_F(AlignmentStoreTest, BadPointDeletionAssetsFailTheLoad) {
    const AssetRef saved = saveOk(makeInput(2, 1000));
    std::error_code ec;
    const Alignment alignment = *loadCurrentAlignment(rootWith({saved}), files(), ec);
    const std::string key = kAlignmentPointDeletionsIdPrefix + alignment.pointsPack.sha256;
    const std::vector<std::uint8_t> flags(1000, 0);
    const AssetRef good = deletionAsset(key, flags);

    AssetRef longerThanRecorded = deletionAsset(key, flags, "longer.bin");
    std::ofstream(files() / longerThanRecorded.path, std::ios::app | std::ios::binary) << '\0';
    AssetRef otherSha = good;
    otherSha.sha256[10] = otherSha.sha256[10] == 'a' ? 'b' : 'a';
    // 1001 flags: recorded size and SHA-256 agree, but the file is 1129 bytes.
    const AssetRef oneFlagMore = deletionAsset(key, std::vector<std::uint8_t>(1001, 0), "more.bin");
    const AssetRef stale =
        deletionAsset(std::string(kAlignmentPointDeletionsIdPrefix) + std::string(64, 'f'), flags, "stale.bin");
    AssetRef wrongVersion = good;
    wrongVersion.formatVersion = 2;
    AssetRef escaping = good;
    escaping.path = "../mask.bin";
    AssetRef shortSha = good;
    shortSha.sha256.pop_back();
    AssetRef notAMask = good;
    notAMask.path = saved.path;
    notAMask.sizeBytes = saved.sizeBytes;
    notAMask.sha256 = saved.sha256;

    struct Case {
        const char* name;
        RootManifest root;
    };
    const std::vector<Case> cases = {
        {"root format version 6", rootWith({saved, good}, 6)},
        {"file one byte longer than recorded", rootWith({saved, longerThanRecorded})},
        {"SHA-256 differing in one character", rootWith({saved, otherSha})},
        {"one flag more than points", rootWith({saved, oneFlagMore})},
        {"two assets with the same key", rootWith({saved, good, good})},
        {"another alignment's asset after a good one", rootWith({saved, good, stale})},
        {"another alignment's asset before the document", rootWith({stale, saved})},
        {"format version 2", rootWith({saved, wrongVersion})},
        {"path leaving the project", rootWith({saved, escaping})},
        {"short SHA-256 text", rootWith({saved, shortSha})},
        {"a file that is no mask pack", rootWith({saved, notAMask})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code loadEc;
        EXPECT_FALSE(loadCurrentAlignment(c.root, files(), loadEc).has_value());
        EXPECT_EQ(loadEc, generic(EBADMSG));
    }

    // The function on its own keeps what an earlier asset attached.
    Alignment attached = alignment;
    EXPECT_FALSE(loadAlignmentPointDeletions(attached, rootWith({good, stale}), AssetReadContext(files()), ec));
    EXPECT_EQ(ec, generic(EBADMSG));
    EXPECT_NE(attached.pointDeletions, nullptr);
    EXPECT_EQ(attached.pointDeletionsSha256, good.sha256);

    // A mask attached earlier is detached when the root no longer holds it.
    ec = generic(EIO);
    EXPECT_TRUE(loadAlignmentPointDeletions(attached, rootWith({saved}), AssetReadContext(files()), ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(attached.pointDeletions, nullptr);
    EXPECT_TRUE(attached.pointDeletionsSha256.empty());
}

TEST_F(AlignmentStoreTest, AlignmentWithoutPointsCannotCarryDeletions) {
    const AssetRef saved = saveOk(makeInput(2, 0));
    std::error_code ec;
    const Alignment alignment = *loadCurrentAlignment(rootWith({saved}), files(), ec);
    EXPECT_EQ(alignment.points3d, 0U);
    // A 128-byte mask pack: the header alone.
    Bytes header =
        packtest::headerBytes({.magic = "QDMASK", .major = 1, .formatWord = 1, .total = 128, .payloadOffset = 128});
    fsys::create_directories(files() / "assets/a");
    packtest::writeFileBytes(files() / "assets/a/empty.bin", header);
    AssetRef empty;
    empty.id = kAlignmentPointDeletionsIdPrefix + alignment.pointsPack.sha256;
    empty.kind = kAlignmentPointDeletionsAssetKind;
    empty.path = "assets/a/empty.bin";
    empty.sizeBytes = 128;
    empty.sha256 = shaOf(header);
    EXPECT_FALSE(loadCurrentAlignment(rootWith({saved, empty}), files(), ec).has_value());
    EXPECT_EQ(ec, generic(EBADMSG));
}

}  // namespace
}  // namespace kestrivan::store
