#include "reads_test_support.h"

#include "project/project_store/alignment_store.h"
#include "project/project_store/match_store.h"

#include <cmath>
#include <limits>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::ProjectService;
using service::TrackCorrespondence;

domain::MatchPair pairOf(std::uint32_t a, std::uint32_t b,
                         std::vector<std::pair<std::uint32_t, std::uint32_t>> matches)
{
    domain::MatchPair pair;
    pair.imageOrdinalA = a;
    pair.imageOrdinalB = b;
    pair.matchCount = static_cast<std::uint32_t>(matches.size());
    for (const auto& [ka, kb] : matches) {
        pair.indicesA.push_back(ka);
        pair.indicesB.push_back(kb);
    }
    return pair;
}

domain::Alignment alignmentOf(const std::vector<std::pair<std::uint32_t, bool>>& poses, std::uint64_t points)
{
    domain::Alignment a;
    a.id = "alignment_support";
    a.formatVersion = 2;
    a.algorithm = "incremental";
    a.totalImages = static_cast<std::uint32_t>(poses.size());
    a.points3d = points;
    a.inputPreparationElapsedMs = 1;
    a.totalElapsedMs = 1;
    domain::AlignmentCalibrationGroup group;
    group.id = "g1";
    group.projection = "frame";
    group.width = 4;
    group.height = 3;
    group.f = 5.0;
    a.calibrationGroups.push_back(group);
    for (const auto& [ordinal, aligned] : poses) {
        const auto id = "img-" + std::to_string(ordinal);
        a.calibrationOwners.push_back({id, ordinal, "g1"});
        domain::CameraPose pose;
        pose.imageId = id;
        pose.imageOrdinal = ordinal;
        pose.aligned = aligned;
        pose.cameraGroupId = "g1";
        pose.qw = 1.0F;
        a.cameraPoses.push_back(pose);
        a.alignedImages += aligned ? 1 : 0;
    }
    a.colorSourceType = "rgb";
    return a;
}

class AlignmentMatchSupportTest : public ReadsFixture {
public:
    void SetUp() override
    {
        ReadsFixture::SetUp();
        openProject();
    }

    domain::AssetRef saveAlignment(store::SaveAlignmentInput input)
    {
        std::error_code ec;
        const auto ref = store::AlignmentStore(filesDir()).saveAlignmentAssets(input, ec);
        EXPECT_FALSE(ref.id.empty()) << ec.message();
        return ref;
    }

    domain::AssetRef saveMatches(std::vector<store::StageMatches> stages, std::uint32_t momentCount = 0,
                                 std::vector<std::uint32_t> keyMoments = {}, bool complete = false)
    {
        store::SaveMatchBundleInput input;
        input.stages = std::move(stages);
        input.algorithm = "hamming";
        input.momentCount = momentCount;
        input.keyMoments = std::move(keyMoments);
        input.complete = complete;
        std::error_code ec;
        const auto saved = store::MatchStore(filesDir()).saveMatchBundleAssets(input, ec);
        EXPECT_FALSE(saved.asset.id.empty()) << ec.message();
        return saved.asset;
    }

    // Four photos; images 0, 1 and 2 aligned, 3 not. Point 2 is not valid
    // and point 5 not finite.
    //   img 0: p0 k0, p1 k1, p2 k2
    //   img 1: p0 k10, p1 k11, p3 k13
    //   img 2: p0 k20, p3 k23
    //   img 3: p0 k30
    void putWholeScope()
    {
        store::SaveAlignmentInput input;
        input.alignment = alignmentOf({{0, true}, {1, true}, {2, true}, {3, false}}, 6);
        input.points.resize(6);
        for (std::size_t i = 0; i < input.points.size(); ++i) {
            input.points[i].x = static_cast<float>(i);
        }
        input.points[2].valid = false;
        input.points[5].y = std::numeric_limits<float>::infinity();
        input.tracks = {{"img-0", 0, {{0, 0}, {1, 1}, {2, 2}}},
                        {"img-1", 1, {{0, 10}, {1, 11}, {3, 13}}},
                        {"img-2", 2, {{0, 20}, {3, 23}}},
                        {"img-3", 3, {{0, 30}}}};
        // (0,1): k0-k10 twice and k1-k11 confirm, k2-k13 has no final point
        // in image 0; (1,2): k13-k23 confirms, k10-k23 joins two points;
        // (2,3): image 3 is not aligned.
        const auto matches = saveMatches(
            {{"basic", {pairOf(0, 1, {{5, 5}})}},
             {"fine",
              {pairOf(0, 1, {{0, 10}, {0, 10}, {1, 11}, {2, 13}}), pairOf(1, 2, {{13, 23}, {10, 23}}),
               pairOf(2, 3, {{20, 30}})}}});
        commitRefs({putMediaCatalog(photoCatalog({"img-0", "img-1", "img-2", "img-3"})),
                    saveAlignment(std::move(input)), matches});
    }

    // A grid of three moments (m0 and m2 key moments, m1 not) by two
    // cameras: ordinals 0, 1 in m0, 2, 3 in m1 and 4, 5 in m2. Point 4097
    // puts m0's points in two 4096-point blocks.
    void putKeyMomentScope(bool complete = true)
    {
        auto catalog = photoCatalog({});
        addGridImages(catalog, captureGrid("grid", {"m0", "m1", "m2"}, {"c0", "c1"}));
        store::SaveAlignmentInput input;
        input.alignment =
            alignmentOf({{0, true}, {1, true}, {2, true}, {3, true}, {4, true}, {5, true}}, 4100);
        for (auto& pose : input.alignment.cameraPoses) {
            pose.imageId = catalog.images.at(pose.imageOrdinal).id;
        }
        input.points.resize(4100);
        input.tracks = {{"", 0, {{0, 0}, {4097, 1}}},
                        {"", 1, {{0, 5}, {4097, 6}, {1, 7}}},
                        {"", 2, {{2, 0}}},
                        {"", 3, {{2, 1}, {3, 2}}}};
        const auto matches =
            saveMatches({{"fine",
                          {pairOf(0, 1, {{0, 5}, {1, 6}}), pairOf(1, 2, {{7, 0}}), pairOf(2, 3, {{0, 1}})}}},
                        3, {0, 2}, complete);
        commitRefs({putMediaCatalog(catalog), saveAlignment(std::move(input)), matches});
    }

    std::optional<service::AlignmentMatchSupport> read(std::vector<std::uint32_t> selection, std::error_code& ec)
    {
        return service_->readAlignmentMatchSupport(selection, ec);
    }

    std::string lastFailReason() const
    {
        const auto lines = events("service.read_alignment_match_support.fail");
        return lines.empty() ? std::string() : fieldValue(lines.back(), "reason").value_or("");
    }

    sfs::path fileOf(const std::string& id) const
    {
        return filesDir() / service::findAssetRefById(service_->root(), id)->path;
    }

    sfs::path pointPackPath() const
    {
        std::error_code ec;
        const auto alignment = store::loadCurrentAlignment(service_->root(), service_->assetReadContext(), ec);
        return filesDir() / alignment->pointsPack.path;
    }
};

TEST_F(AlignmentMatchSupportTest, WholeAlignmentClassifiesEveryTrackCorrespondence)
{
    putWholeScope();
    std::error_code ec = std::make_error_code(std::errc::io_error);
    const auto support = service_->readWholeAlignmentMatchSupport(ec);
    ASSERT_TRUE(support.has_value()) << ec.message() << " " << lastFailReason();
    EXPECT_FALSE(ec);

    EXPECT_EQ(support->alignmentId, "alignment_support");
    EXPECT_EQ(support->points.size(), 6u);
    EXPECT_TRUE(support->pointsById.empty());
    EXPECT_EQ(support->alignedImageCount, 3u);
    EXPECT_EQ(support->finalPointCount, 4u);       // p0, p1, p3, p4
    EXPECT_EQ(support->finalObservationCount, 7u); // image 3 is not aligned, p2 not visible
    EXPECT_EQ(support->finePairCount, 3u);
    EXPECT_EQ(support->fineMatchCount, 7u);
    EXPECT_EQ(support->directFineSupportCount, 3u);
    EXPECT_EQ(support->trackCorrespondenceCount, 5u);
    EXPECT_EQ(support->indirectTrackCorrespondenceCount, 2u);
    EXPECT_EQ(support->rejectedMissingFinalEndpoint, 2u);
    EXPECT_EQ(support->rejectedDifferentPoint, 1u);

    ASSERT_EQ(support->trackPairs.size(), 3u);
    EXPECT_EQ(support->trackPairs[0].lowImageOrdinal, 0u);
    EXPECT_EQ(support->trackPairs[0].highImageOrdinal, 1u);
    EXPECT_EQ(support->trackPairs[0].correspondences,
              (std::vector<TrackCorrespondence>{{0, 10, 0, 1}, {1, 11, 1, 1}}));
    EXPECT_EQ(support->trackPairs[1].highImageOrdinal, 2u);
    EXPECT_EQ(support->trackPairs[1].correspondences, (std::vector<TrackCorrespondence>{{0, 20, 0, 0}}));
    EXPECT_EQ(support->trackPairs[2].lowImageOrdinal, 1u);
    EXPECT_EQ(support->trackPairs[2].correspondences,
              (std::vector<TrackCorrespondence>{{10, 20, 0, 0}, {13, 23, 3, 1}}));

    EXPECT_TRUE(events("service.read_alignment_match_support.scope").empty());
    EXPECT_TRUE(events("service.read_alignment_match_support.indexed_points").empty());
    const auto start = events("service.read_alignment_match_support.start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(fieldValue(start[0], "image_scope"), "whole_alignment");
    EXPECT_EQ(fieldValue(start[0], "read_owner"), "owning_service");
    const auto success = events("service.read_alignment_match_support.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "hash_passes_before_after"), "legacy_reader_contract");
    EXPECT_EQ(fieldValue(success[0], "fine_pack_hashes_verified"), "0");
    EXPECT_EQ(fieldValue(success[0], "track_pair_count"), "3");
}

TEST_F(AlignmentMatchSupportTest, KeyMomentReadsOnlyItsImagesAndBlocks)
{
    putKeyMomentScope();
    const auto snapshot = service_->captureReadSnapshot();
    ASSERT_TRUE(snapshot.has_value());
    const std::vector<std::uint32_t> selection{1, 0};
    std::error_code ec;
    const auto support = ProjectService::readKeyMomentMatchSupportFromSnapshot(*snapshot, selection, ec);
    ASSERT_TRUE(support.has_value()) << ec.message() << " " << lastFailReason();

    EXPECT_TRUE(support->points.empty());
    EXPECT_EQ(support->pointsById.size(), 3u); // 0, 1 and 4097
    EXPECT_TRUE(support->pointsById.contains(4097));
    EXPECT_EQ(support->alignedImageCount, 2u);
    EXPECT_EQ(support->finalPointCount, 3u);
    EXPECT_EQ(support->finalObservationCount, 5u);
    EXPECT_EQ(support->finePairCount, 1u); // pairs leaving the moment are not counted
    EXPECT_EQ(support->fineMatchCount, 2u);
    EXPECT_EQ(support->directFineSupportCount, 2u);
    ASSERT_EQ(support->trackPairs.size(), 1u);
    EXPECT_EQ(support->trackPairs[0].correspondences,
              (std::vector<TrackCorrespondence>{{0, 5, 0, 1}, {1, 6, 4097, 1}}));

    EXPECT_EQ(fieldValue(events("service.read_alignment_match_support.start").back(), "read_owner"),
              "immutable_snapshot");
    const auto scope = events("service.read_alignment_match_support.scope");
    ASSERT_EQ(scope.size(), 1u);
    EXPECT_EQ(fieldValue(scope[0], "moment_id"), "m0");
    const auto indexed = events("service.read_alignment_match_support.indexed_points");
    ASSERT_EQ(indexed.size(), 1u);
    EXPECT_EQ(fieldValue(indexed[0], "global_point_count"), "4100");
    EXPECT_EQ(fieldValue(indexed[0], "point_block_reads"), "2");
    EXPECT_EQ(fieldValue(indexed[0], "selected_track_rows"), "2");
    const auto success = events("service.read_alignment_match_support.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "fine_pack_hashes_verified"), "1");
    EXPECT_EQ(fieldValue(success[0], "hash_passes_before_after"), "2");
}

TEST_F(AlignmentMatchSupportTest, KeyMomentSelectionsMustBeOneWholeKeyMoment)
{
    putKeyMomentScope();
    const struct {
        const char* name;
        std::vector<std::uint32_t> selection;
        const char* reason;
    } cases[] = {
        {"ordinal twice", {0, 0}, "duplicate_filtered_image_ordinal"},
        {"two moments", {0, 2}, "filtered_images_not_one_grid_moment"},
        {"unknown ordinal", {0, 9}, "filtered_images_not_one_grid_moment"},
        {"part of the key moment", {0}, "filtered_scope_not_complete_key_moment"},
        {"a moment that is not a key moment", {2, 3}, "filtered_scope_not_complete_key_moment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        EXPECT_FALSE(read(c.selection, ec));
        EXPECT_EQ(ec, std::errc::invalid_argument);
        EXPECT_EQ(lastFailReason(), c.reason);
    }
}

TEST_F(AlignmentMatchSupportTest, KeyMomentFilesAreProvenBeforeUse)
{
    const struct {
        const char* name;
        std::function<void(AlignmentMatchSupportTest&)> spoil;
        const char* reason;
        std::errc code;
    } cases[] = {
        {"incomplete temporal matching", [](auto& t) { t.putKeyMomentScope(false); },
         "filtered_scope_not_complete_temporal", std::errc::invalid_argument},
        {"media catalogue changed",
         [](auto& t) {
             t.putKeyMomentScope();
             std::ofstream(t.fileOf("media.catalog.current"), std::ios::app) << " ";
         },
         "filtered_media_descriptor_integrity_before", std::errc::bad_message},
        {"point pack changed",
         [](auto& t) {
             t.putKeyMomentScope();
             const auto pack = t.pointPackPath();
             auto bytes = readText(pack);
             bytes[200] = static_cast<char>(bytes[200] ^ 1);
             std::ofstream(pack, std::ios::binary | std::ios::trunc) << bytes;
         },
         "filtered_alignment_hash_or_point_index_invalid", std::errc::bad_message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_->closeProject(true);
        sfs::remove_all(filesDir());
        sfs::remove(kvx());
        openProject();
        c.spoil(*this);
        std::error_code ec;
        EXPECT_FALSE(read({0, 1}, ec));
        EXPECT_EQ(ec, c.code);
        EXPECT_EQ(lastFailReason(), c.reason);
    }
}

TEST_F(AlignmentMatchSupportTest, MissingInputsAndEntryRefusals)
{
    std::error_code ec;
    EXPECT_FALSE(service_->readWholeAlignmentMatchSupport(ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_EQ(lastFailReason(), "load_alignment");

    putWholeScope();
    auto next = service_->root();
    std::erase_if(next.assets, [](const domain::AssetRef& ref) { return ref.id == "matches.current"; });
    ASSERT_TRUE(service_->commitMutation(next, "test_setup", "test_setup", ec, nullptr));
    EXPECT_FALSE(service_->readWholeAlignmentMatchSupport(ec));
    EXPECT_EQ(lastFailReason(), "load_match_bundle");

    commitRefs({saveMatches({{"basic", {pairOf(0, 1, {{0, 10}})}}})});
    EXPECT_FALSE(service_->readWholeAlignmentMatchSupport(ec));
    EXPECT_EQ(ec, std::errc::io_error);
    EXPECT_EQ(lastFailReason(), "invalid_fine_match_pack");

    // Entry refusals log nothing.
    const auto failures = events("service.read_alignment_match_support.fail").size();
    EXPECT_FALSE(service_->readKeyMomentMatchSupport({}, ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    const auto snapshot = service_->captureReadSnapshot();
    EXPECT_FALSE(ProjectService::readKeyMomentMatchSupportFromSnapshot(*snapshot, {}, ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_EQ(events("service.read_alignment_match_support.fail").size(), failures);
    service_->closeProject(true);
    EXPECT_FALSE(service_->readWholeAlignmentMatchSupport(ec));
    EXPECT_EQ(ec, std::errc::invalid_seek);
}

} // namespace
