#include "gui/processing_step.h"

namespace kestrivan::gui {

QString processingStepLabel(ProcessingStep step)
{
    switch (step) {
    case ProcessingStep::AlignCameras:
        return QStringLiteral("Align Cameras");
    case ProcessingStep::BuildPointCloud:
        return QStringLiteral("Build Point Cloud");
    case ProcessingStep::TrainSplats:
        return QStringLiteral("Train Splats");
    case ProcessingStep::ImportMedia:
        return QStringLiteral("Import photos/videos");
    }
    return QStringLiteral("Unknown");
}

} // namespace kestrivan::gui
