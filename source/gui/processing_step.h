#pragma once

#include <QString>

#include <cstdint>

namespace kestrivan::gui {

// The processing steps. The values travel in signals and are part of object
// names and settings groups, so they never change.
enum class ProcessingStep : std::int32_t {
    AlignCameras = 0,
    BuildPointCloud = 1,
    TrainSplats = 2,
    ImportMedia = 3,
};

// The step's display label; "Unknown" for a value outside the enumeration.
QString processingStepLabel(ProcessingStep step);

// The substeps a step's card shows as rows. Values travel in signals and are
// part of object names.
enum class ProcessingSubstep : std::int32_t {
    BasicMatching = 0,
    CoarseMatching = 1,
    FineMatching = 2,
    CameraAlignment = 3,
    DepthMapConstruction = 4,
    DepthMapFiltering = 5,
    PointCloudConstruction = 6,
    GaussianSplatTraining = 7,
    VideoFrameExtraction = 8,
    PeopleMasking = 9,
    FileDiscovery = 10,
    CameraGroupConstruction = 11,
    FisheyeDetection = 12,
    PeopleModelDownload = 13,
    TagDetection = 14,
    KeypointDetection = 15,
    FixedCameraTriangulation = 16,
};

// The caption of the substep's row; "unknown" outside the enumeration.
QString processingSubstepCaption(ProcessingSubstep substep);
// The name of the running work; empty outside the enumeration.
QString processingSubstepTitle(ProcessingSubstep substep);

} // namespace kestrivan::gui
