// A small project built through the real stores (media and camera
// catalogues, a feature set, a match bundle, an alignment), each committed as
// a saved root generation, read back whole from the newest root; then the
// next saved root, a recovery root or a recovery state is interrupted at
// every durable-write step, and the project must still open with everything
// that had been reported saved.

#include "durable_test_support.h"
#include "project/project_domain/camera_catalog.h"
#include "project/project_domain/external_pose_set.h"
#include "project/project_domain/media_catalog.h"
#include "project/project_domain/root_manifest.h"
#include "project/project_format/documents/feature_set_xml.h"
#include "project/project_format/packs/keypoint_pack.h"
#include "project/project_format/packs/points3d_pack.h"
#include "project/project_format/packs/track_pack.h"
#include "project/project_fs/durable_write_faults.h"
#include "project/project_store/alignment_store.h"
#include "project/project_store/camera_catalog_store.h"
#include "project/project_store/feature_set_store.h"
#include "project/project_store/match_store.h"
#include "project/project_store/media_catalog_store.h"
#include "project/project_store/project_creation.h"
#include "project/project_store/project_folder.h"
#include "project/project_store/recovery_roots.h"
#include "project/project_store/recovery_state.h"
#include "project/project_store/saved_roots.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrivan::store {
namespace {

namespace fsys = std::filesystem;
using domain::AssetRef;
using domain::RootManifest;
using fs::testing::readFile;
using fs::testing::runForked;
using fs::testing::ScratchFolder;

constexpr char kSessionId[] = "a1b2c3";

domain::ImageRecord photo(const char* name)
{
    domain::ImageRecord image;
    image.displayName = name;
    image.originalPath = std::string("/photos/") + name;
    image.width = 64;
    image.height = 48;
    return image;
}

domain::KeypointRecord keypoint(float x, float y)
{
    domain::KeypointRecord k;
    k.x = x;
    k.y = y;
    k.scale = 1.5F;
    k.orientation = 0.25F;
    k.response = 0.125F;
    k.robustR = 0.5F;
    k.robustG = 0.25F;
    k.robustB = 1.0F;
    k.octave = 1;
    return k;
}

bool sameKeypoint(const domain::KeypointRecord& a, const domain::KeypointRecord& b)
{
    return a.x == b.x && a.y == b.y && a.scale == b.scale && a.orientation == b.orientation &&
           a.response == b.response && a.robustR == b.robustR && a.robustG == b.robustG &&
           a.robustB == b.robustB && a.octave == b.octave && a.semanticFlags == b.semanticFlags;
}

domain::MatchPair matchPair(std::uint32_t a, std::uint32_t b, std::vector<std::uint32_t> indicesA,
                            std::vector<std::uint32_t> indicesB)
{
    domain::MatchPair pair;
    pair.imageOrdinalA = a;
    pair.imageOrdinalB = b;
    pair.matchCount = static_cast<std::uint32_t>(indicesA.size());
    pair.indicesA = std::move(indicesA);
    pair.indicesB = std::move(indicesB);
    return pair;
}

// Everything the project is built from, kept to compare what is read back.
struct ProjectContent {
    std::vector<domain::ImageRecord> images;    // as the catalogue numbers them
    domain::CameraCatalog cameras;
    domain::ExternalPoseSet initialPoses;
    SaveKeypointsInput features;
    SaveMatchBundleInput matches;
    SaveAlignmentInput alignment;
};

ProjectContent sampleContent()
{
    ProjectContent content;
    domain::MediaCatalog numbered;
    appendImagesToCatalog(numbered, {photo("a.jpg"), photo("b.jpg")});
    content.images = numbered.images;
    const std::string& first = content.images[0].id;
    const std::string& second = content.images[1].id;

    domain::CameraGroup group;
    group.id = "camgroup_0000000001";
    group.name = "Front";
    group.lineageId = group.id;
    group.lineageBaseName = "Front";
    group.width = 64;
    group.height = 48;
    group.fx = 50.5;
    group.fy = 50.5;
    content.cameras.cameraGroups.push_back(group);
    content.cameras.nextGroupOrdinal = 2;
    content.cameras.imageAssignments.push_back(domain::ImageCamera{first, 0, group.id, true});
    content.cameras.imageAssignments.push_back(domain::ImageCamera{second, 1, group.id, true});
    domain::ExternalPose pose;
    pose.imageId = first;
    pose.valid = true;
    pose.qw = 1.0;
    pose.tx = 2.5;
    content.initialPoses.poses.push_back(pose);

    content.features.images.push_back({first, 0, {keypoint(1, 2), keypoint(3, 4), keypoint(5, 6)}});
    content.features.images.push_back({second, 1, {keypoint(7, 8), keypoint(9, 10)}});
    content.features.algorithm = "sift";
    content.features.algorithmVersion = "3";
    content.features.settingsHash = "settings-1";
    content.features.inputFingerprint = "input-1";
    content.features.sfmRequiredKeypointFlags = 1;

    content.matches.stages.push_back({"basic", {matchPair(0, 1, {0, 1, 2}, {1, 0, 1})}});
    content.matches.stages.push_back({"fine", {matchPair(0, 1, {0, 2}, {1, 1})}});
    content.matches.algorithm = "hamming";
    content.matches.algorithmVersion = "2";
    content.matches.settingsHash = "s";
    content.matches.inputFingerprint = "i";
    content.matches.basicMatchingElapsedMs = 10;
    content.matches.fineMatchingElapsedMs = 20;
    content.matches.totalElapsedMs = 30;
    content.matches.complete = true;

    domain::Alignment& a = content.alignment.alignment;
    a.id = "alignment_e2e";
    a.formatVersion = 2;
    a.algorithm = "incremental";
    a.totalImages = 2;
    a.alignedImages = 2;
    a.inputPreparationElapsedMs = 1;
    a.calibrationElapsedMs = 2;
    a.seedInitializationElapsedMs = 3;
    a.incrementalReconstructionElapsedMs = 4;
    a.resultPreparationElapsedMs = 5;
    a.totalElapsedMs = 15;
    domain::AlignmentCalibrationGroup calibration;
    calibration.id = "g1";
    calibration.projection = "frame";
    calibration.width = 64;
    calibration.height = 48;
    calibration.f = 50.0;
    calibration.principalX = 32.0;
    calibration.principalY = 24.0;
    a.calibrationGroups.push_back(calibration);
    for (std::uint32_t ordinal = 0; ordinal < 2; ++ordinal) {
        const std::string& id = content.images[ordinal].id;
        a.calibrationOwners.push_back({id, ordinal, "g1"});
        domain::CameraPose cameraPose;
        cameraPose.imageId = id;
        cameraPose.imageOrdinal = ordinal;
        cameraPose.aligned = true;
        cameraPose.cameraGroupId = "g1";
        cameraPose.qw = 1.0F;
        a.cameraPoses.push_back(cameraPose);
    }
    a.colorSourceType = "rgb";
    for (int i = 0; i < 3; ++i) {
        domain::Point3D point;
        point.x = static_cast<float>(i);
        point.y = -0.5F * static_cast<float>(i);
        point.z = 2.0F;
        point.r = static_cast<std::uint8_t>(10 * i);
        point.valid = i != 1;
        content.alignment.points.push_back(point);
    }
    content.alignment.tracks.push_back({first, 0, {{0, 0}, {1, 1}, {2, 2}}});
    content.alignment.tracks.push_back({second, 1, {{0, 1}, {2, 0}}});
    return content;
}

// Puts `ref` in place of the root's reference of the same id (or adds it)
// and saves the root as the next generation, the way a product is made
// current when its store does not commit by itself.
std::uint64_t commitAsset(const fsys::path& filesDir, RootManifest& root, const AssetRef& ref, std::error_code& ec)
{
    bool replaced = false;
    for (AssetRef& existing : root.assets) {
        if (existing.id == ref.id) {
            existing = ref;
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        root.assets.push_back(ref);
    }
    const std::uint64_t generation = writeSavedRoot(ProjectRootStore(filesDir), root, ec);
    if (generation != 0) {
        root.generation = generation;
    }
    return generation;
}

const AssetRef* findAsset(const RootManifest& root, std::string_view id)
{
    for (const AssetRef& ref : root.assets) {
        if (ref.id == id) {
            return &ref;
        }
    }
    return nullptr;
}

// A project created through the stores: generations 1 (creation) to 6
// (alignment).
struct BuiltProject {
    ScratchFolder scratch;
    fsys::path shortcut;
    fsys::path filesDir;
    ProjectContent content = sampleContent();
    RootManifest root;  // the root of the newest generation
};

void buildProject(BuiltProject& project)
{
    project.shortcut = project.scratch.path() / "site.kvx";
    project.filesDir = projectFilesDirFor(project.shortcut);
    std::error_code ec;
    const std::optional<domain::Uuid> uuid = createProjectFiles(project.shortcut, "Site", ec);
    ASSERT_TRUE(uuid.has_value()) << ec.message();
    for (const char* folder : kDirectorySkeleton) {
        EXPECT_TRUE(fsys::is_directory(project.filesDir / folder)) << folder;
    }
    const ProjectRootStore store(project.filesDir);
    std::optional<RootManifest> first = loadLatestSavedRoot(store, ec);
    ASSERT_TRUE(first.has_value()) << ec.message();
    ASSERT_EQ(first->generation, 1U);
    EXPECT_EQ(first->projectUuid, *uuid);
    EXPECT_EQ(first->projectName, "Site");
    RootManifest& root = project.root;
    root = *first;
    const ProjectContent& content = project.content;

    ASSERT_EQ(appendImagesAndSaveRoot(project.filesDir, root, {photo("a.jpg"), photo("b.jpg")}, ec), 2U)
        << ec.message();
    ASSERT_EQ(saveCameraCatalogAndInitialPoses(project.filesDir, root, content.cameras, content.initialPoses, ec),
              3U)
        << ec.message();
    ASSERT_EQ(saveFeatureSetAssetsAndCommit(project.filesDir, root, content.features, ec), 4U) << ec.message();

    const SavedMatchBundle matches = MatchStore(project.filesDir).saveMatchBundleAssets(content.matches, ec);
    ASSERT_FALSE(matches.asset.id.empty()) << ec.message();
    ASSERT_EQ(commitAsset(project.filesDir, root, matches.asset, ec), 5U) << ec.message();

    const AssetRef alignment = AlignmentStore(project.filesDir).saveAlignmentAssets(content.alignment, ec);
    ASSERT_FALSE(alignment.id.empty()) << ec.message();
    ASSERT_EQ(commitAsset(project.filesDir, root, alignment, ec), 6U) << ec.message();
}

// Opens the project as a later session would: through its shortcut, at the
// newest intact saved root.
std::optional<RootManifest> reopen(const BuiltProject& project)
{
    std::error_code ec;
    const std::optional<ProjectShortcutInfo> shortcut = readProjectShortcut(project.shortcut, ec);
    EXPECT_TRUE(shortcut.has_value()) << ec.message();
    if (!shortcut) {
        return std::nullopt;
    }
    EXPECT_EQ(fsys::canonical(shortcut->filesDir), fsys::canonical(project.filesDir));
    std::optional<RootManifest> root = loadLatestSavedRoot(ProjectRootStore(shortcut->filesDir), ec);
    EXPECT_TRUE(root.has_value()) << ec.message();
    return root;
}

// Every product the root names, read back and compared with what went in.
// `extraImages` are catalogue images appended after the first two.
void expectProductsReadBack(const fsys::path& filesDir, const RootManifest& root, const ProjectContent& content,
                            std::size_t extraImages = 0)
{
    std::error_code ec;
    const std::optional<domain::MediaCatalog> catalog = loadCurrentMediaCatalog(root, filesDir, ec);
    ASSERT_TRUE(catalog.has_value()) << ec.message();
    ASSERT_EQ(catalog->images.size(), content.images.size() + extraImages);
    for (std::size_t i = 0; i < content.images.size(); ++i) {
        EXPECT_EQ(catalog->images[i], content.images[i]) << i;
    }

    const std::optional<domain::CameraCatalog> cameras = loadCurrentCameraCatalog(root, filesDir, ec);
    ASSERT_TRUE(cameras.has_value()) << ec.message();
    EXPECT_EQ(*cameras, content.cameras);
    const std::optional<domain::ExternalPoseSet> poses = loadExternalPoseSet(root, filesDir, ec);
    ASSERT_TRUE(poses.has_value()) << ec.message();
    EXPECT_EQ(*poses, content.initialPoses);

    const AssetRef* featureRef = findAsset(root, "feature.set.current");
    ASSERT_NE(featureRef, nullptr);
    EXPECT_EQ(featureRef->kind, "feature-set");
    const std::optional<domain::FeatureSet> features =
        format::readFeatureSetXml(readFile(filesDir / featureRef->path));
    ASSERT_TRUE(features.has_value());
    EXPECT_EQ(features->algorithm, content.features.algorithm);
    EXPECT_EQ(features->sfmRequiredKeypointFlags, content.features.sfmRequiredKeypointFlags);
    ASSERT_EQ(features->images.size(), content.features.images.size());
    format::KeypointPackReader keypoints;
    ASSERT_TRUE(keypoints.open(filesDir / features->keypointsPath));
    for (const SaveKeypointsInput::Image& image : content.features.images) {
        SCOPED_TRACE(image.imageId);
        const auto rows = format::readKeypointPackImage(keypoints, image.imageOrdinal);
        ASSERT_TRUE(rows.has_value());
        ASSERT_EQ(rows->size(), image.keypoints.size());
        for (std::size_t row = 0; row < rows->size(); ++row) {
            EXPECT_TRUE(sameKeypoint((*rows)[row], image.keypoints[row])) << row;
        }
    }

    const std::optional<domain::MatchBundle> bundle = loadCurrentMatchBundle(root, filesDir, ec);
    ASSERT_TRUE(bundle.has_value()) << ec.message();
    EXPECT_EQ(bundle->algorithm, content.matches.algorithm);
    ASSERT_EQ(bundle->matchPacks.size(), content.matches.stages.size());
    for (const StageMatches& stage : content.matches.stages) {
        for (const domain::MatchPair& written : stage.pairs) {
            SCOPED_TRACE(stage.stage);
            const std::optional<domain::MatchPair> read = readStageMatchPair(
                *bundle, stage.stage, written.imageOrdinalA, written.imageOrdinalB, filesDir, ec);
            ASSERT_TRUE(read.has_value()) << ec.message();
            EXPECT_EQ(read->imageOrdinalA, written.imageOrdinalA);
            EXPECT_EQ(read->imageOrdinalB, written.imageOrdinalB);
            EXPECT_EQ(read->matchCount, written.matchCount);
            EXPECT_EQ(read->indicesA, written.indicesA);
            EXPECT_EQ(read->indicesB, written.indicesB);
        }
    }

    const std::optional<domain::Alignment> alignment = loadCurrentAlignment(root, filesDir, ec);
    ASSERT_TRUE(alignment.has_value()) << ec.message();
    const domain::Alignment& written = content.alignment.alignment;
    EXPECT_EQ(alignment->id, written.id);
    EXPECT_EQ(alignment->cameraPoses, written.cameraPoses);
    EXPECT_EQ(alignment->calibrationGroups, written.calibrationGroups);
    EXPECT_EQ(alignment->calibrationOwners, written.calibrationOwners);
    EXPECT_EQ(format::readAllPoints3D(format::Points3DPackReader(filesDir / alignment->pointsPack.path)),
              content.alignment.points);
    const format::TrackPackReader tracks(filesDir / alignment->tracksPack.path);
    for (const domain::ImageTracks& image : content.alignment.tracks) {
        EXPECT_EQ(tracks.readImageBlockOrEmpty(image.imageOrdinal), image.observations) << image.imageId;
    }
}

TEST(ProjectStoreEndToEnd, ProductsSavedThroughTheStoresReadBackFromTheNewestRoot)
{
    BuiltProject project;
    ASSERT_NO_FATAL_FAILURE(buildProject(project));
    std::error_code ec;
    EXPECT_EQ(listSavedRootGenerations(ProjectRootStore(project.filesDir), ec),
              (std::vector<std::uint64_t>{6, 5, 4, 3, 2, 1}));

    const std::optional<RootManifest> reopened = reopen(project);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(*reopened, project.root);
    expectProductsReadBack(project.filesDir, *reopened, project.content);
}

// The durable-write steps, in the order a write takes them; a step after the
// rename leaves the new file in place.
struct InterruptedStep {
    const char* step;
    bool publishedBefore;  // the new file is under its final name when the step is reached
};
constexpr InterruptedStep kSteps[] = {
    {"create_dirs", false}, {"open", false}, {"write", false}, {"fsync", false},
    {"close", false},       {"rename", false}, {"fsync_dir", true},
};

enum class Interrupted { SavedRoot, RecoveryRoot, RecoveryState };
enum class Mode { FailWithEio, ProcessEnds };

const char* targetName(Interrupted target)
{
    switch (target) {
    case Interrupted::SavedRoot:
        return "saved root";
    case Interrupted::RecoveryRoot:
        return "recovery root";
    case Interrupted::RecoveryState:
        return "recovery state";
    }
    return "";
}

// Runs `write` with the durable write of `target` interrupted at `step`:
// failing there with EIO in this process (returns true), or ending a forked
// child there (returns false). Other files write normally.
bool runInterrupted(Mode mode, const std::string& step, const fsys::path& target,
                    const std::function<void()>& write)
{
    const auto matches = [step, target](std::string_view at, const fsys::path& path) {
        return at == step && path == target;
    };
    if (mode == Mode::FailWithEio) {
        fs::setThreadDurableWriteFaultInjector(
            [&](std::string_view at, const fsys::path& path) { return matches(at, path) ? EIO : 0; });
        write();
        fs::setThreadDurableWriteFaultInjector({});
        return true;
    }
    const int exitCode = runForked([&] {
        fs::setThreadDurableWriteFaultInjector([&](std::string_view at, const fsys::path& path) {
            if (matches(at, path)) {
                std::_Exit(42);
            }
            return 0;
        });
        write();
    });
    EXPECT_EQ(exitCode, 42) << "the child never reached the step";
    return false;
}

TEST(ProjectStoreEndToEnd, AnInterruptedWriteLeavesTheProjectAtItsLastGoodState)
{
    for (const Interrupted target : {Interrupted::SavedRoot, Interrupted::RecoveryRoot, Interrupted::RecoveryState}) {
        for (const Mode mode : {Mode::FailWithEio, Mode::ProcessEnds}) {
            for (const InterruptedStep& s : kSteps) {
                SCOPED_TRACE(std::string(targetName(target)) + (mode == Mode::FailWithEio ? ", EIO at " : ", ended at ") +
                             s.step);
                BuiltProject project;
                ASSERT_NO_FATAL_FAILURE(buildProject(project));
                const fsys::path& filesDir = project.filesDir;
                const ProjectRootStore store(filesDir);
                std::error_code ec;

                // The session's first recovery root and its state, before the interruption.
                ASSERT_EQ(writeRecoveryRoot(filesDir, project.root, kSessionId, ec), 1U) << ec.message();
                const std::string firstRecovery =
                    recoveryRootPath(filesDir, kSessionId, 1).lexically_relative(filesDir).generic_string();
                RecoverySessionState state;
                state.sessionId = kSessionId;
                state.latestRecoveryRoot = firstRecovery;
                state.latestRecoveryUtc = "2026-01-02T03:04:05Z";
                state.baseSavedRoot = savedRootPath(store, 6).lexically_relative(filesDir).generic_string();
                state.baseSavedGeneration = 6;
                ASSERT_TRUE(writeRecoveryState(filesDir, state, ec)) << ec.message();

                RootManifest next = project.root;
                next.projectName = "Site renamed";
                bool reportedSaved = false;
                std::error_code writeEc;
                bool inProcess = false;
                switch (target) {
                case Interrupted::SavedRoot:
                    // A real product change: one more image in the catalogue.
                    inProcess = runInterrupted(mode, s.step, savedRootPath(store, 7), [&] {
                        reportedSaved = appendImagesAndSaveRoot(filesDir, next, {photo("c.jpg")}, writeEc) == 7;
                    });
                    break;
                case Interrupted::RecoveryRoot:
                    inProcess = runInterrupted(mode, s.step, recoveryRootPath(filesDir, kSessionId, 2), [&] {
                        reportedSaved = writeRecoveryRoot(filesDir, next, kSessionId, writeEc) == 2;
                    });
                    break;
                case Interrupted::RecoveryState:
                    inProcess = runInterrupted(mode, s.step, recoveryStatePath(filesDir, kSessionId), [&] {
                        reportedSaved = acceptRecoveryState(filesDir, kSessionId, writeEc);
                    });
                    break;
                }
                if (inProcess) {
                    if (s.publishedBefore) {
                        // Written in full under its name; a failed folder sync may or
                        // may not be reported, but the content is there either way.
                        EXPECT_TRUE(reportedSaved || writeEc == std::errc::io_error) << writeEc.message();
                    } else {
                        EXPECT_FALSE(reportedSaved);
                        EXPECT_EQ(writeEc, std::errc::io_error) << writeEc.message();
                    }
                }
                const bool published = s.publishedBefore;

                // The project opens at the last good generation with every product.
                const std::uint64_t expectedGeneration = target == Interrupted::SavedRoot && published ? 7 : 6;
                std::optional<RootManifest> reopened = reopen(project);
                ASSERT_TRUE(reopened.has_value());
                EXPECT_EQ(reopened->generation, expectedGeneration);
                if (expectedGeneration == 6) {
                    EXPECT_EQ(*reopened, project.root);
                }
                const std::size_t extraImages = expectedGeneration == 7 ? 1 : 0;
                expectProductsReadBack(filesDir, *reopened, project.content, extraImages);

                // The recovery files: the earlier ones load; the new one only when published.
                const std::uint64_t latestSeq = findLatestRecoverySeq(filesDir, kSessionId, ec);
                EXPECT_FALSE(ec) << ec.message();
                EXPECT_EQ(latestSeq, target == Interrupted::RecoveryRoot && published ? 2U : 1U);
                std::optional<RootManifest> recovered = loadRecoveryRoot(filesDir, firstRecovery, ec);
                ASSERT_TRUE(recovered.has_value()) << ec.message();
                EXPECT_EQ(*recovered, project.root);
                if (latestSeq == 2) {
                    recovered = loadRecoveryRoot(
                        filesDir, recoveryRootPath(filesDir, kSessionId, 2).lexically_relative(filesDir).string(), ec);
                    ASSERT_TRUE(recovered.has_value()) << ec.message();
                    EXPECT_EQ(*recovered, next);
                }
                const std::optional<RecoverySessionState> loadedState = loadRecoveryState(filesDir, kSessionId, ec);
                ASSERT_TRUE(loadedState.has_value()) << ec.message();
                RecoverySessionState expectedState = state;
                if (target == Interrupted::RecoveryState && published) {
                    expectedState.state = RecoverySessionStatus::Accepted;
                }
                EXPECT_EQ(*loadedState, expectedState);

                // The writes that follow succeed.
                RootManifest following = *reopened;
                ASSERT_EQ(appendImagesAndSaveRoot(filesDir, following, {photo("d.jpg")}, ec), expectedGeneration + 1)
                    << ec.message();
                std::optional<RootManifest> latest = reopen(project);
                ASSERT_TRUE(latest.has_value());
                EXPECT_EQ(*latest, following);
                expectProductsReadBack(filesDir, *latest, project.content, extraImages + 1);
                EXPECT_EQ(writeRecoveryRoot(filesDir, following, kSessionId, ec), latestSeq + 1) << ec.message();
                EXPECT_TRUE(promoteRecoveryState(filesDir, kSessionId, ec)) << ec.message();
                const std::optional<RecoverySessionState> promoted = loadRecoveryState(filesDir, kSessionId, ec);
                ASSERT_TRUE(promoted.has_value()) << ec.message();
                EXPECT_EQ(promoted->state, RecoverySessionStatus::Promoted);
            }
        }
    }
}

} // namespace
} // namespace kestrivan::store
