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

} // namespace kestrivan::gui
