#pragma once

#include "project/project_domain/asset_ref.h"
#include "project/project_domain/point_cloud.h"
#include "project/project_domain/camera_catalog.h"
#include "project/project_domain/media_catalog.h"
#include "project/project_domain/root_manifest.h"
#include "project/project_format/asset_location.h"
#include "project/project_fs/file_io_failure.h"
#include "project/project_domain/alignment.h"
#include "project/project_domain/camera_catalog.h"
#include "project/project_domain/depth_maps.h"
#include "project/project_domain/feature_set.h"
#include "project/project_domain/keypoint_record.h"
#include "project/project_domain/marker_shape_catalog.h"
#include "project/project_domain/point3d.h"
#include "project/project_domain/track_observation.h"
#include "project/project_service/alignment_visibility_summary.h"
#include "project/project_service/application_paths.h"
#include "project/project_service/depth_map_products.h"
#include "project/project_service/marker_shape_edit_results.h"
#include "project/project_service/current_alignment_data.h"
#include "project/project_service/image_ignored_mask_update.h"
#include "project/project_service/alignment_match_support.h"
#include "project/project_service/project_splat_view.h"
#include "project/project_domain/match_bundle.h"
#include "project/project_domain/match_pair_summary.h"
#include "project/project_service/video_extraction_publication.h"
#include "project/project_service/root_asset_refs.h"
#include "project/project_store/recovery_offer.h"
#include "project/project_store/saved_roots.h"
#include "project/project_store/working_session_folders.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace kestrivan::fs {
class AssetWriteJournal;
class AssetPublicationReceipt;
}

namespace kestrivan::store {
struct AssetClosureIssue;
struct SaveMatchBundleInput;
struct SaveKeypointsInput;
struct SaveDescriptorsInput;
struct SaveDepthMapsInput;
struct WorkingRecoveryOffer;
struct ProjectWorkingRecoveryOffer;
struct ProjectRootStore;
struct VersionedMediaCatalog;
struct SaveSplatInput;
struct KeypointRows;
class ProjectWriterLock;
}

namespace kestrivan::service {

struct PreparedMatchingInputs;

// Why a start-up recovery operation failed. The message of each code is the
// reason written into the operation's fail event; its default condition
// (invalid_argument, device_or_resource_busy, no_such_file_or_directory,
// io_error) is the generic code the operation reports to its caller.
enum class ServiceError {
    InvalidOffer = 1,
    AlreadyOpen,
    TempSessionNotFound,
    MissingTempAssets,
    OpenProjectFailed,
    WorkingRootNotFound,
    IntegrityIssuesFound,
    ProjectWriterLockUnavailable,
    DurableAuditWriteFailed,
};

const std::error_category& serviceErrorCategory() noexcept;
std::error_code make_error_code(ServiceError error) noexcept;

// Asked after a failed durable write of the service: true gives the operation
// up (the failure stands), false asks for another attempt.
using FileOperationFailureHandler = fs::FileIoFailureHandler;

// An asset file kept in the project's closure because an undo step may still
// restore it.
struct UndoAssetPin {
    domain::AssetRef asset;
    // How many handed-out undo steps still name the file; the pin goes when
    // the last of them is released.
    std::uint64_t count = 1;
};

// What an image-mask edit hands to its undo command: the media catalogue
// reference before and after the edit. Undo and redo swap between the two.
struct ImageMaskEditReceipt {
    std::string operation;  // the edit's operation name
    std::string target;     // the image id, or "batch:" and the number of images
    domain::AssetRef before;
    domain::AssetRef after;
};

// The outcome of an image-mask edit: the receipt the interface keeps for
// undo and redo, and the ignored pixels of the edited images before and
// after. On failure `ok` is false and `reason` names the failed step; the
// receipt then holds what was known when the edit stopped.
struct ImageMaskEditResult {
    bool ok = false;
    std::string reason;
    ImageMaskEditReceipt receipt;
    std::uint64_t ignoredBefore = 0;
    std::uint64_t ignoredAfter = 0;
};

// Callbacks an asset write journal calls while it removes the files of a
// task that did not publish (one per file it could not remove; once at the
// end with the counts and the cleanup's duration in seconds).
using JournalCleanupFailureCallback = std::function<void(const std::filesystem::path&, std::error_code)>;
using JournalCleanupSummaryCallback = std::function<void(std::uint64_t, std::uint64_t, double)>;

// Reports each file left behind by an unpublished video frame extraction
// into the event log of `filesDir` (a copy is kept).
JournalCleanupFailureCallback makeVideoExtractionCleanupFailureCallback(std::filesystem::path filesDir);

// Size and SHA-256 (lower-case hex) of one file.
struct MeasuredFileSha256 {
    std::uint64_t sizeBytes = 0;
    std::string sha256;
};

// Reads the whole file. On failure `result` is empty and `ec` is io_error;
// on success `ec` is cleared.
void measureFileSha256(MeasuredFileSha256& result, std::error_code& ec, const std::filesystem::path& path);

// The first character in [first, last) that is not 0-9 or a-f, else `last`.
const char* findNonLowercaseHex(const char* first, const char* last) noexcept;

// A frozen view of the open project for readers that must not hold the
// service.
struct ProjectReadSnapshot {
    domain::RootManifest root;
    store::AssetReadContext readContext;
    std::filesystem::path eventLogFilesDir;
    std::string sessionId;
};

// Access modes of the service.
inline constexpr std::int32_t kAccessClosed = 0;
inline constexpr std::int32_t kAccessReadWrite = 1;
inline constexpr std::int32_t kAccessReadOnly = 2;

// Seconds since `start`, whole microseconds, six decimals ("1.500000").
std::string formatElapsedSeconds(std::chrono::steady_clock::time_point start);

// The current UTC time, whole seconds, "%Y-%m-%dT%H:%M:%SZ".
std::string utcNowIso8601();

// "/"-joined components with repeated separators collapsed; "/" for a bare
// root.
std::string formatPathForLog(const std::filesystem::path& path);

// "<id>:<kind>:<path>".
std::string describeAssetRef(const domain::AssetRef& asset);

// Two four-digit hex ids joined by "_".
std::string makeDoubleHexId();

// Whether `path` lies inside or equals `root`, both made absolute and weakly
// canonical and compared component by component. Throws
// std::filesystem::filesystem_error when a path cannot be examined.
bool isPathWithin(const std::filesystem::path& path, const std::filesystem::path& root);

// Appends `text` and, unless it ends with one, a line feed to the processing
// log at `logPath`, creating its folders. Generic codes: 22 for an empty path
// or text, the system's error otherwise; code 0 on success. Never throws.
std::error_code appendProcessingLogLine(const std::filesystem::path& logPath, std::string_view text,
                                        const std::filesystem::path& filesDir = {}) noexcept;

// Logs `event` at "error" once per issue, in list order, with the fields
// reason, issue_code, owner_asset_id, owner_kind, role, relative_path,
// message and elapsed_seconds; nothing for an empty list.
void reportClosureIssues(const std::filesystem::path& filesDir, std::string_view event, std::string_view reason,
                         const std::vector<store::AssetClosureIssue>& issues,
                         std::chrono::steady_clock::time_point start);

// The one object through which the application reaches an open project. It
// is used by one thread at a time: every operation ends with an error code
// and reports through the project's event log (or standard error while no
// project folder is known).
class ProjectService {
public:
    using ProgressCallback = std::function<void(std::string_view)>;
    using MutationListener = std::function<void(const std::string&)>;

    // Keeps the three folders; opens nothing and touches no file.
    explicit ProjectService(ApplicationPaths paths);
    // Releases a read-only event-log redirect and the writer lock; closes no
    // session marker, so an open project is offered for recovery next time.
    ~ProjectService();

    ProjectService(const ProjectService&) = delete;
    ProjectService& operator=(const ProjectService&) = delete;

    // Exchanges every member with `other`.
    void swap(ProjectService& other) noexcept;
    // Exchanges everything but the undo pins, the failure handler and the
    // retry limit, which stay with their objects.
    void swapProjectState(ProjectService& other) noexcept;

    const std::filesystem::path& processingTempRoot() const noexcept { return processing_temp_root_; }
    const std::filesystem::path& recoveryRegistryRoot() const noexcept { return recovery_registry_root_; }
    const std::filesystem::path& cacheRoot() const noexcept { return cache_root_; }

    // Replaces the handler and the retry limit handed to every durable write
    // of the service (the limit counts retries: with 3 an operation is
    // attempted at most four times).
    void setFileOperationFailureHandler(FileOperationFailureHandler handler, int retryLimit);
    const FileOperationFailureHandler& fileOperationFailureHandler() const noexcept
    {
        return file_operation_failure_handler_;
    }
    int fileOperationRetryLimit() const noexcept { return file_operation_attempts_; }

    void setProgressCallback(ProgressCallback callback) { progress_callback_ = std::move(callback); }
    const ProgressCallback& progressCallback() const noexcept { return progress_callback_; }
    void setMutationListener(MutationListener listener) { mutation_listener_ = std::move(listener); }

    // State of the open project.
    std::int32_t accessMode() const noexcept { return access_mode_; }
    const std::filesystem::path& kvxPath() const noexcept { return kvx_path_; }
    const std::filesystem::path& filesDir() const noexcept { return files_dir_; }
    const domain::RootManifest& root() const noexcept { return root_; }
    const std::string& sessionId() const noexcept { return session_id_; }
    bool isDirty() const noexcept { return dirty_; }
    bool hasRecoverySession() const noexcept { return has_recovery_session_; }
    const store::RecoveryOffer& recoveryOffer() const noexcept { return recovery_offer_; }
    const std::optional<store::WorkingSession>& workingSession() const noexcept { return working_session_; }
    const std::vector<UndoAssetPin>& undoPins() const noexcept { return undo_pins_; }
    // The saved roots newer than the generation the last open loaded (newest
    // first, each with the reason it could not be read): non-empty when the
    // project opened at an older state than its newest save.
    const std::vector<store::SkippedSavedRoot>& skippedSavedRoots() const noexcept { return skipped_saved_roots_; }

    // Whether a project is open; whether it works in a temporary working
    // session; whether it holds changes no save has written yet (unsaved
    // work of the working session, or the dirty mark).
    bool isOpen() const noexcept { return access_mode_ != kAccessClosed; }
    bool hasWorkingSession() const noexcept { return working_session_.has_value(); }
    bool hasUnsavedChanges() const noexcept { return dirty_ || (working_session_ && working_session_->dirty); }
    // Whether the service holds nothing of a project: none open, no working
    // session, and no root store, recovery store or writer lock (an open
    // that failed half way could leave one behind).
    bool isIdle() const noexcept;
    // The storage roots change only while the service is idle, because the
    // open project's sessions and recovery data live under them. False,
    // changing nothing, otherwise.
    bool setProcessingTempRoot(std::filesystem::path root);
    bool setRecoveryRegistryRoot(std::filesystem::path root);
    bool setCacheRoot(std::filesystem::path root);

    // Shared utilities.
    void reportProgress(std::string_view text);
    const std::filesystem::path& eventLogFilesDir() const noexcept;
    // 0 no other process holds the writer lock, 1 one does, 2 unknown (and
    // always 2 unless open read-only).
    int probeWriterLock() const;
    store::AssetReadContext assetReadContext() const;
    std::optional<ProjectReadSnapshot> captureReadSnapshot() const;
    void clearUndoPins() { undo_pins_.clear(); }

    // Creating, opening and locking.
    bool createProject(const std::filesystem::path& kvxPath, const std::string& projectName, std::error_code& ec);
    bool openProject(const std::filesystem::path& kvxPath, bool explicitReadOnly, std::error_code& ec);
    bool openProject(const std::filesystem::path& kvxPath, std::error_code& ec)
    {
        return openProject(kvxPath, false, ec);
    }
    bool openProjectReadOnly(const std::filesystem::path& kvxPath, std::error_code& ec)
    {
        return openProject(kvxPath, true, ec);
    }
    bool lockProject(std::error_code& ec);
    bool lockSession(std::error_code& ec);
    bool lockProjectAndSession(std::error_code& ec);
    bool initializeReadOnlySession(std::error_code& ec);
    bool readOnlyUpgrade(std::error_code& ec);

    // The temporary working session. Failures are logged, not returned.
    void createWorkingSession();
    void writeWorkingRoot(fs::AssetWriteJournal* journal);
    void writeWorkingRecoveryState();
    void writeSessionMetadata();
    bool updateSessionState(int state);

    // The processing log.
    std::filesystem::path processingLogPath() const;
    void appendProcessingLog(std::string_view text) noexcept;

    // Closing; never fails from the caller's point of view.
    void closeProject(bool discardRecovery) { closeProjectImpl(discardRecovery); }
    void closeProjectImpl(bool discardRecovery);

    // The commit of one change: recovery root, in-memory root, working root,
    // recovery state. `nextRoot` gets the current time as its saved time.
    bool commitMutation(domain::RootManifest& nextRoot, const std::string& operation, const std::string& kind,
                        std::error_code& ec, fs::AssetWriteJournal* journal);
    void refreshRootFromWorkingSession();

    // Undoes (or, with `undo` false, redoes) an image-mask edit by swapping
    // the current media catalogue reference and committing the change. No
    // file is rewritten. 22 for a malformed receipt or no open project, 131
    // when the catalogue is no longer the one the step expects.
    bool restoreImageMaskRevision(const ImageMaskEditReceipt& receipt, bool undo, std::error_code& ec);

    // Undo pins. Pinning takes one use of each distinct file named by
    // `refs` (by path and SHA-256; references without an id are skipped);
    // releasing gives one back and drops pins nobody uses any more.
    void pinUndoAssetRefs(const std::vector<domain::AssetRef>& refs);
    void releaseUndoPins(const std::vector<domain::AssetRef>& refs) noexcept;
    void releaseImageMaskUndoPins(const ImageMaskEditReceipt& receipt) noexcept;
    // Makes sure every file of the asset's closure exists, verified, at the
    // same relative path in the project's files folder, so that an undo step
    // can still name it after the working session is discarded. Assets
    // already in the files folder are only measured.
    bool archiveAssetForUndo(const domain::AssetRef& asset, std::error_code& ec);

    // Journal callbacks of the matching publication; they log under the
    // files folder the service has when they are called and must not outlive
    // the service.
    JournalCleanupFailureCallback matchingCleanupFailureCallback() const;
    JournalCleanupSummaryCallback matchingCleanupSummaryCallback() const;

    // Products and their dependants, from the working root when a working
    // session is present, else from the current root.
    ProductRoleSummary summarizeProductRoles() const;
    DependentProductList listDependentProducts(std::int32_t scope) const;

    // Catalogues read in an older format: the reads register each converted
    // asset (and mark the project dirty); the rewrite writes them again in
    // the current format and points the roots at the new files. The pending
    // list is empty after every rewrite, whatever its outcome.
    void rememberMigratedAsset(const domain::AssetRef& asset);
    const std::unordered_map<std::string, domain::AssetRef>& migratedAssets() const noexcept
    {
        return migrated_assets_;
    }
    bool rewriteMigratedAssets(std::error_code& ec);

    // Makes the working state the next saved root generation once every
    // asset it names is in the files folder and verified. On failure the
    // in-memory state stays as it was and the last saved generation stays
    // the newest.
    bool saveProject(std::error_code& ec);

    // The recovery trail of an earlier writer session left unresolved in the
    // project folder. `recoveryOffer(ec)` checks again and holds the answer;
    // the other three resolve one session's trail.
    store::RecoveryOffer recoveryOffer(std::error_code& ec);
    bool openRecoveredState(const std::string& sessionId, std::error_code& ec);
    bool openSavedState(std::error_code& ec);
    bool discardRecoveryState(const std::string& sessionId, std::error_code& ec);

    // The unsaved working session of the open project that an earlier run
    // left behind, for the recovery dialog; the empty offer when there is
    // none, no project is open or there is no processing temporary root.
    store::ProjectWorkingRecoveryOffer workingRecoveryOffer() const;

    // Gives up that working session from within the open project: writes the
    // discard into its two documents first, then (when asked) removes the
    // folder. Returns true on success; on failure sets `ec`.
    bool dismissRecoveryOffer(const store::ProjectWorkingRecoveryOffer& offer, std::error_code& ec,
                              bool deleteTempSession);

    // Gives up a working session found at start-up, before any project is
    // open, under the project's writer lock: the discard is written into the
    // session's two documents first, then (when asked) the folder is removed.
    // Returns true on success; on failure sets `error` and removes nothing.
    bool startupDiscard(const store::WorkingRecoveryOffer& offer, bool deleteTempSession, std::error_code& error);

    // Reopens the offer's project with the recovered working session as its
    // unsaved state. Returns true on success; on failure sets `error`, leaves
    // the session's files in place and no project open.
    bool startupRecover(const store::WorkingRecoveryOffer& offer, std::error_code& error);

    // Staged matching inputs, the source fence and the matching results
    // import.

    // Publishes the results of a matching run in one commit
    // ("import_matching_results"): the match bundle, the feature set when one
    // is given, and the staged matching inputs (markers from fiducial
    // detections, generated ignored masks). The alignment and every product
    // built on it are dropped. Files written by the task before the call
    // are accepted only when its write journal proves them.
    bool importMatchingResults(const store::SaveMatchBundleInput& bundle, std::error_code& ec);
    bool importMatchingResults(const store::SaveMatchBundleInput& bundle,
                               const std::vector<domain::FiducialDetectionInput>& fiducials, std::error_code& ec);
    bool importMatchingResults(const store::SaveMatchBundleInput& bundle,
                               const std::vector<domain::FiducialDetectionInput>& fiducials,
                               std::span<const ImageIgnoredMaskPngUpdate> masks, std::error_code& ec);
    bool importMatchingResults(const store::SaveKeypointsInput& keypoints,
                               const store::SaveDescriptorsInput& descriptors,
                               const store::SaveMatchBundleInput& bundle,
                               const std::vector<domain::FiducialDetectionInput>& fiducials, std::error_code& ec,
                               std::span<const ImageIgnoredMaskPngUpdate> masks,
                               std::shared_ptr<fs::AssetPublicationReceipt> receipt);
    // The matching driver's form: the feature set document and the match
    // packs were streamed by the task under `journal`, which must be the
    // calling thread's active, unpublished journal.
    bool importReadyMatchingResults(const domain::AssetRef& featureSet, const store::SaveMatchBundleInput& bundle,
                                    const std::vector<domain::FiducialDetectionInput>& fiducials,
                                    std::span<const ImageIgnoredMaskPngUpdate> masks, fs::AssetWriteJournal* journal,
                                    std::error_code& ec);

    // Catalogue, thumbnail, keypoint, descriptor and alignment reads; splat
    // import.
    // The current catalogues, feature set and one thumbnail. Catalogues
    // stored in an older format are converted in memory and registered for
    // rewriting (the project becomes dirty).
    store::VersionedMediaCatalog loadMediaCatalog(std::error_code& ec);
    std::optional<domain::CameraCatalog> loadCameraCatalog(std::error_code& ec);
    std::optional<domain::FeatureSet> loadFeatureSet(std::error_code& ec);
    std::optional<std::vector<std::uint8_t>> readThumbnail(const std::string& imageId, std::error_code& ec);

    // One image's keypoints, descriptors (half-precision words) and keypoint
    // rows with original detector ids (the rows through a read snapshot).
    std::optional<std::vector<domain::KeypointRecord>> readKeypoints(const std::string& imageId,
                                                                     std::error_code& ec);
    std::optional<std::vector<std::uint16_t>> readDescriptors(const std::string& imageId, std::error_code& ec);
    std::optional<store::KeypointRows> readKeypointRows(const std::string& imageId, std::uint64_t rowBudget,
                                                        std::error_code& ec);

    // The current alignment without its points, one image's tracks, the
    // visibility of the final points from the aligned cameras, and the
    // depth-map descriptors computed from the current alignment.
    std::optional<domain::Alignment> readAlignmentMetadata(std::error_code& ec);
    std::optional<std::vector<domain::TrackObservation>> readTracks(const std::string& imageId, std::error_code& ec);
    static std::optional<AlignmentVisibilitySummary> summarizeAlignmentVisibility(
        const domain::Alignment& alignment, const std::vector<domain::Point3D>& points,
        const store::AssetReadContext& context, std::optional<domain::AssetLocationKind> location,
        std::error_code& ec, std::stop_token stop, const std::filesystem::path& eventFolder);
    std::optional<AlignmentVisibilitySummary> summarizeAlignmentVisibility(const domain::Alignment& alignment,
                                                                           const std::vector<domain::Point3D>& points,
                                                                           std::error_code& ec);
    static std::optional<AlignmentVisibilitySummary> summarizeReadSnapshotAlignmentVisibility(
        const ProjectReadSnapshot& snapshot, std::error_code& ec, std::stop_token stop);
    std::optional<domain::DepthMaps> readDepthMapSetDescriptor(const std::string& depthMapSetId, std::error_code& ec);
    std::vector<domain::DepthMaps> readCurrentDepthMapSetDescriptors(std::error_code& ec);

    // Publishes a trained splat, standalone or as one moment of a temporal
    // series, and commits it; true when the committed root holds it.
    bool importSplat(const store::SaveSplatInput& input, std::error_code& ec);

    // Depth map and point cloud publication; marker and shape edits.
    // A computed depth-map set published as an immutable run of the root
    // (never replacing one), or written without touching the root for a
    // later publication that proves nothing changed in between. Both refuse
    // a set whose alignment is no longer current. Discarding removes the
    // staged files and never fails.
    bool importDepthMaps(const store::SaveDepthMapsInput& input, std::error_code& ec);
    std::optional<StagedDepthMaps> stageDepthMaps(const store::SaveDepthMapsInput& input, std::error_code& ec);
    void discardStagedDepthMaps(const StagedDepthMaps& staged) noexcept;

    // "Build Point Cloud": publishes the point cloud in one recovery root,
    // with the fused depth maps it was built from as provenance only (their
    // files are written for their fingerprint and removed after the
    // commit). The second form also proves that a staged raw set still
    // matches the project as it was staged; that set stays the caller's.
    bool importFusedDepthMapsAndPointCloud(const store::SaveDepthMapsInput& fused, domain::PointCloud pointCloud,
                                           std::error_code& ec);
    bool importFusedDepthMapsAndPointCloud(const StagedDepthMaps& raw, const store::SaveDepthMapsInput& fused,
                                           domain::PointCloud pointCloud, std::error_code& ec);

    // The marker-shape catalogue ("annotations.current"); a project without
    // one reads as the empty catalogue. Every edit runs on a copy that is
    // committed as a new catalogue asset only when the edit succeeded.
    std::optional<domain::MarkerShapeCatalog> loadMarkerShapeCatalog(std::error_code& ec);
    domain::MarkerShapeCatalog readMarkerShapeCatalogOrEmpty(std::error_code& ec);
    bool renameMarker(const std::string& markerId, const std::string& displayName, std::error_code& ec);
    bool renameShape(const std::string& shapeId, const std::string& displayName, std::error_code& ec);
    MarkerShapeDeletionResult deleteMarker(const std::string& markerId, std::error_code& ec);
    MarkerShapeDeletionResult deleteShape(const std::string& shapeId, std::error_code& ec);
    bool setShapeScale(const std::string& shapeId, double physicalLengthMeters, std::error_code& ec);
    // What a reset of processing results or a camera deletion would remove
    // from the catalogue; nothing is changed.
    CoordinateAnnotationResetPreview previewCoordinateAnnotationReset(std::error_code& ec);
    CameraDeletionAnnotationImpact previewCameraDeletionAnnotationImpact(const std::vector<std::string>& imageIds,
                                                                         std::error_code& ec);
    bool commitMarkerShapeEdit(const domain::MarkerShapeCatalog& catalog, const std::string& operation,
                               std::error_code& ec);


    // Resuming and discarding a working session; saving under a new name.
    // Takes the offered working session over as the open project's unsaved
    // state once its working root belongs to this project and its temporary
    // assets are intact and readable; a failure changes nothing.
    bool openRecoveredWorkingSession(const store::ProjectWorkingRecoveryOffer& offer, std::error_code& ec);
    // Throws the working session's changes away and returns to the saved
    // root it was based on, with a fresh working session, or closes the
    // project. "session.xml" records the discard before anything changes.
    bool discardWorkingState(std::error_code& ec);
    bool discardWorkingStateAndClose(std::error_code& ec);
    // Removes the working session's folder once it records the discard;
    // a refusal is logged and the folder left for the start-up scan.
    void cleanupWorkingSessionFolder();

    // Writes the current state (with the files the undo pins keep) as a
    // separate, verified project at `target`; the open project does not
    // change. With `replaceAllowed`, an existing project at `target` is
    // replaced by a complete candidate built beside it: only its shortcut
    // is rewritten, its files folder stays.
    bool saveProjectAs(const std::filesystem::path& target, const std::string& projectName, std::error_code& ec,
                       bool replaceAllowed);


    // Edit operations: the edit frame, resets, media batches, alignment
    // reads and imports, video extraction publication, matching input
    // staging.

    // Drops the alignment and every product built from it (and, for
    // resetMatches, the feature set and matches too) together with the
    // markers bound to alignment coordinates, in one commit. A caller whose
    // thread holds an active task journal passes it.
    bool resetAlignment(std::error_code& ec, fs::AssetWriteJournal* taskJournal = nullptr);
    bool resetMatches(std::error_code& ec, fs::AssetWriteJournal* taskJournal = nullptr);
    bool resetAlignmentAndMatches(bool resetMatches, std::error_code& ec,
                                  fs::AssetWriteJournal* taskJournal = nullptr);

    // Registers photographs, videos, at most one temporal grid, initial
    // ignored masks and a prepared camera catalogue in one commit. On
    // success `videos` holds the committed records.
    bool addMediaBatch(std::vector<domain::ImageRecord> images, std::vector<domain::VideoRecord>& videos,
                       std::error_code& ec, std::vector<domain::TemporalCaptureGrid> temporalGrids = {},
                       std::optional<domain::CameraCatalog> preparedCameraCatalog = std::nullopt,
                       std::span<const ImageIgnoredMaskPngUpdate> initialMasks = {});
    bool addVideos(std::vector<domain::VideoRecord>& videos, std::error_code& ec);

    // The current alignment whole: document, every point and, when asked,
    // the tracks of every posed image.
    std::optional<CurrentAlignmentData> readAlignment(std::error_code& ec, bool withTracks);

    // Makes `data` the current alignment, dropping the products built on the
    // earlier one and the markers bound to its coordinates.
    bool importAlignment(const CurrentAlignmentData& data, std::error_code& ec,
                         fs::AssetWriteJournal* taskJournal = nullptr);

    // Turns the frames extracted from a registered video into project images
    // with one camera group per stream (and a rig for several), in one
    // commit; on failure no new frame file is left under "assets/v".
    VideoExtractionPublishResult publishVideoExtraction(const domain::VideoRecord& video,
                                                        std::vector<VideoExtractionFrameInput> frames,
                                                        std::error_code& ec,
                                                        fs::AssetWriteJournal* taskJournal = nullptr);

    // Turns a matching run's new ignored masks and fiducial detections into
    // assets named by the run's staged root (`staged`, changed only on
    // success); commits nothing. With `masksOnly` only the masks are staged
    // on top of earlier staged inputs. `journal` confirms masks the task
    // already wrote.
    bool stageMatchingMasksAndFiducials(const std::vector<domain::FiducialDetectionInput>& detections,
                                        std::span<const ImageIgnoredMaskPngUpdate> maskUpdates,
                                        fs::AssetWriteJournal* journal, PreparedMatchingInputs& staged,
                                        std::error_code& error, const std::function<bool()>& cancelRequested,
                                        bool masksOnly);

    // Makes `catalog` the project's calibration: writes it as a new asset
    // and commits it, with `resetAlignmentAndLater` also dropping the
    // alignment, every product built on it and the markers bound to its
    // coordinates. A catalogue that breaks a catalogue rule is refused
    // before anything is written.
    bool commitCalibrationAssets(const domain::CameraCatalog& catalog, bool resetAlignmentAndLater,
                                 const std::string& operation, std::error_code& ec);
    // The catalogue the interface bootstrapped or rebuilt after media
    // changes, committed without touching any product.
    bool bootstrapOrReplaceCameraCatalog(const domain::CameraCatalog& catalog, std::error_code& ec);
    bool commitCalibrationEdit(domain::RootManifest& nextRoot, const std::string& operation, std::error_code& ec);

    // Replaces the ignored masks of the named images in one undoable commit.
    // Every mask is written into the project's files folder (so that undo
    // survives a discarded working session); no processing result is reset.
    ImageMaskEditResult editImageMasks(std::span<const ImageIgnoredMaskPngUpdate> updates,
                                       const std::string& operation, std::error_code& ec);
    ImageMaskEditResult editImageMask(const std::string& imageId, const std::uint8_t* pngData, std::size_t pngSize,
                                      std::uint32_t width, std::uint32_t height, std::uint64_t ignoredPixels,
                                      const std::string& operation, std::error_code& ec);

    // Splats as the interface and the runners see them: the meta document
    // checked against the root and the disk, with absolute file paths and
    // at least one history entry. The list stops at the first splat that
    // cannot be read (empty, with that error); the deleted rows are one flag
    // per Gaussian.
    std::optional<ProjectSplatView> readSplatMetaWithMigration(const std::string& splatId, std::error_code& ec);
    std::vector<ProjectSplatView> listSplats(std::error_code& ec);
    std::vector<ProjectSplatView> readSplatCatalog(std::error_code& ec) { return listSplats(ec); }
    std::vector<std::uint8_t> readSplatDeletedRows(const std::string& splatId, std::error_code& ec);

    // The current match bundle, and the per-pair match counts of one stage
    // ("basic", "coarse" or "fine") sorted by the two image ordinals. The
    // packs are checked against the bundle's pair and match counts.
    std::optional<domain::MatchBundle> readMatchBundle(std::error_code& ec);
    std::vector<domain::MatchPairSummary> readMatchSummaries(const std::string& stage, std::error_code& ec);

    // For every pair of aligned images, the correspondences of the final
    // tracks, each marked when a fine match confirms it directly. An empty
    // selection reads the whole alignment; otherwise the ordinals must be
    // exactly the images of one key moment of a completely matched temporal
    // capture, and every file read is proven by SHA-256 before and after.
    static std::optional<AlignmentMatchSupport> readAlignmentMatchSupportFromSnapshot(
        const ProjectReadSnapshot& snapshot, std::span<const std::uint32_t> selectedOrdinals,
        bool immutableSnapshot, std::error_code& ec);
    static std::optional<AlignmentMatchSupport> readKeyMomentMatchSupportFromSnapshot(
        const ProjectReadSnapshot& snapshot, std::span<const std::uint32_t> selectedOrdinals, std::error_code& ec);
    std::optional<AlignmentMatchSupport> readAlignmentMatchSupport(std::span<const std::uint32_t> selectedOrdinals,
                                                                   std::error_code& ec) const;
    std::optional<AlignmentMatchSupport> readWholeAlignmentMatchSupport(std::error_code& ec) const;
    std::optional<AlignmentMatchSupport> readKeyMomentMatchSupport(std::span<const std::uint32_t> selectedOrdinals,
                                                                   std::error_code& ec) const;

private:
    // Private helpers of the operations above, grouped as they are.

    // Full disk. A durable write that gives up on a full disk throws the
    // project I/O failure (gui::ProjectIoFailure) rather than return; every
    // operation below runs its steps under guardProjectIo, which turns that
    // exception into the operation's error code (28 for a full disk) and its
    // fail event, so that nothing leaves the service. The steps keep the
    // in-memory state as it was up to the commit point.
    template <typename Body, typename OnFailure>
    auto guardProjectIo(std::string_view failEvent, std::error_code& ec, Body&& body, OnFailure&& onFailure)
        -> decltype(body());
    void reportProjectIoFailure(std::string_view failEvent, const std::system_error& failure,
                                std::error_code& ec) const;

    // At a writable open, under the writer lock: removes the temporary files
    // and staging folders that crashed sessions left in the files folder and
    // that no live or recoverable session owns.
    void removeOrphanedLeftovers();

    bool createProjectSteps(const std::filesystem::path& kvxPath, const std::string& projectName,
                            std::error_code& ec);
    bool openProjectSteps(const std::filesystem::path& kvxPath, bool explicitReadOnly, std::error_code& ec);
    bool readOnlyUpgradeSteps(std::error_code& ec);
    bool rewriteMigratedAssetsSteps(std::error_code& ec);
    bool saveProjectSteps(std::error_code& ec);
    bool openRecoveredStateSteps(const std::string& sessionId, std::error_code& ec);
    bool openSavedStateSteps(std::error_code& ec);
    bool discardRecoveryStateSteps(const std::string& sessionId, std::error_code& ec);
    bool startupDiscardSteps(const store::WorkingRecoveryOffer& offer, bool deleteTempSession, std::error_code& error);
    bool startupRecoverSteps(const store::WorkingRecoveryOffer& offer, std::error_code& error);
    bool dismissRecoveryOfferSteps(const store::ProjectWorkingRecoveryOffer& offer, std::error_code& ec,
                                   bool deleteTempSession);
    bool importReadyMatchingResultsSteps(const domain::AssetRef& featureSet,
                                         const store::SaveMatchBundleInput& bundle,
                                         const std::vector<domain::FiducialDetectionInput>& fiducials,
                                         std::span<const ImageIgnoredMaskPngUpdate> masks,
                                         fs::AssetWriteJournal* journal, std::error_code& ec);
    bool importSplatSteps(const store::SaveSplatInput& input, std::error_code& ec);
    bool importDepthMapsSteps(const store::SaveDepthMapsInput& input, std::error_code& ec);
    std::optional<StagedDepthMaps> stageDepthMapsSteps(const store::SaveDepthMapsInput& input, std::error_code& ec);
    bool commitMarkerShapeEditSteps(const domain::MarkerShapeCatalog& catalog, const std::string& operation,
                                    std::error_code& ec);
    bool openRecoveredWorkingSessionSteps(const store::ProjectWorkingRecoveryOffer& offer, std::error_code& ec);
    bool discardWorkingStateSteps(std::error_code& ec);
    bool discardWorkingStateAndCloseSteps(std::error_code& ec);
    bool saveProjectAsSteps(const std::filesystem::path& target, const std::string& projectName,
                            std::error_code& ec, bool replaceAllowed);
    bool resetAlignmentAndMatchesSteps(bool resetMatches, std::error_code& ec, fs::AssetWriteJournal* taskJournal);
    bool addMediaBatchSteps(std::vector<domain::ImageRecord> images, std::vector<domain::VideoRecord>& videos,
                            std::error_code& ec, std::vector<domain::TemporalCaptureGrid> temporalGrids,
                            std::optional<domain::CameraCatalog> preparedCameraCatalog,
                            std::span<const ImageIgnoredMaskPngUpdate> initialMasks);
    bool importAlignmentSteps(const CurrentAlignmentData& data, std::error_code& ec,
                              fs::AssetWriteJournal* taskJournal);
    VideoExtractionPublishResult publishVideoExtractionSteps(const domain::VideoRecord& video,
                                                             std::vector<VideoExtractionFrameInput> frames,
                                                             std::error_code& ec, fs::AssetWriteJournal* taskJournal);
    bool stageMatchingMasksAndFiducialsSteps(const std::vector<domain::FiducialDetectionInput>& detections,
                                             std::span<const ImageIgnoredMaskPngUpdate> maskUpdates,
                                             fs::AssetWriteJournal* journal, PreparedMatchingInputs& staged,
                                             std::error_code& error, const std::function<bool()>& cancelRequested,
                                             bool masksOnly);
    bool importMatchingResultsSteps(const store::SaveMatchBundleInput& bundle,
                                    const std::vector<domain::FiducialDetectionInput>& fiducials,
                                    std::span<const ImageIgnoredMaskPngUpdate> masks,
                                    const store::SaveKeypointsInput* keypoints,
                                    const store::SaveDescriptorsInput* descriptors, std::error_code& ec,
                                    const domain::AssetRef* featureSet, fs::AssetWriteJournal* journal,
                                    std::shared_ptr<fs::AssetPublicationReceipt> receipt);
    bool publishFusedPointCloudSteps(const StagedDepthMaps* raw, const store::SaveDepthMapsInput& fused,
                                     domain::PointCloud pointCloud, std::error_code& ec);

    // Per-image reads: a project must be open, its catalogue must hold images
    // and `imageId` must be one of them; otherwise `ec` and the fail reason
    // are set.
    std::optional<std::uint32_t> imageOrdinalForRead(const std::string& imageId, std::error_code& ec,
                                                     const char*& reason);

    // Matching results import: the one path behind its entry points.
    bool importMatchingResultsImpl(const store::SaveMatchBundleInput& bundle,
                                   const std::vector<domain::FiducialDetectionInput>& fiducials,
                                   std::span<const ImageIgnoredMaskPngUpdate> masks,
                                   const store::SaveKeypointsInput* keypoints,
                                   const store::SaveDescriptorsInput* descriptors, std::error_code& ec,
                                   const domain::AssetRef* featureSet, fs::AssetWriteJournal* journal,
                                   std::shared_ptr<fs::AssetPublicationReceipt> receipt);

    // Depth map and point cloud publication: the commit steps these
    // publications run on their own (recovery root, then the new root in
    // memory and in the working session, then the recovery state).
    std::uint64_t writePublicationRecoveryRoot(const domain::RootManifest& nextRoot, std::error_code& ec);
    void installPublishedRoot(domain::RootManifest nextRoot, std::uint64_t seq, const std::string& eventBase,
                              const char* seqField, std::error_code& ec);
    std::filesystem::path publicationAssetFolder() const;
    bool publishFusedPointCloud(const StagedDepthMaps* raw, const store::SaveDepthMapsInput& fused,
                                domain::PointCloud pointCloud, std::error_code& ec);

    // The id under which this session's recovery roots and state are stored:
    // the session id of a writable session, the hex digits of a read-only one.
    std::string recoveryStoreSessionId() const;
    // The policy of every durable write of the service.
    fs::FileIoRetryPolicy retryPolicy() const;
    void releaseReadOnlyRedirect();
    // One event of the open project (standard error while none is open).
    void logEvent(std::string_view level, std::string_view event,
                  std::vector<std::pair<std::string, std::string>> fields) const;

    ProgressCallback progress_callback_;
    MutationListener mutation_listener_;
    std::filesystem::path kvx_path_;
    std::filesystem::path files_dir_;
    std::filesystem::path event_log_files_dir_;
    std::unique_ptr<store::ProjectRootStore> root_store_;
    std::unique_ptr<std::filesystem::path> recovery_store_root_;
    std::unique_ptr<store::ProjectWriterLock> project_lock_;
    domain::RootManifest root_;
    store::RecoveryOffer recovery_offer_;
    std::int32_t access_mode_ = kAccessClosed;
    std::string opened_root_xml_;
    bool dirty_ = false;
    std::string session_id_;
    bool has_recovery_session_ = false;
    std::string recovered_session_id_;
    std::filesystem::path processing_temp_root_;
    std::filesystem::path recovery_registry_root_;
    std::filesystem::path cache_root_;
    std::optional<store::WorkingSession> working_session_;
    std::unordered_map<std::string, domain::AssetRef> migrated_assets_;
    std::vector<UndoAssetPin> undo_pins_;
    std::vector<store::SkippedSavedRoot> skipped_saved_roots_;
    FileOperationFailureHandler file_operation_failure_handler_;
    int file_operation_attempts_ = 3;
};

} // namespace kestrivan::service

template <>
struct std::is_error_code_enum<kestrivan::service::ServiceError> : std::true_type {};
