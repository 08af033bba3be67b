#include "gui/processing_step.h"

#include <iterator>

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

namespace kestrivan::gui {

namespace {

struct SubstepTexts {
    const char* caption;
    const char* title;
};

constexpr SubstepTexts kSubstepTexts[] = {
    {"basic matching", "Basic matching"},
    {"coarse matching", "Coarse matching"},
    {"fine matching", "Fine matching"},
    {"cameras alignment", "Camera alignment"},
    {"Depth maps building", "Depth map construction"},
    {"Depth maps fusion", "Depth map filtering"},
    {"Point cloud building", "Point cloud construction"},
    {"gaussian splats training", "3DGS training"},
    {"extract frames", "Video frame extraction"},
    {"mask people", "People masking"},
    {"Discover files", "File discovery and media inspection"},
    {"Build camera groups", "Camera group construction"},
    {"Detect fisheye lenses", "Fisheye detection and media publication"},
    {"Download People Detection Model", "People detection model download"},
    {"detecting tags", "Tag detection"},
    {"detecting keypoints", "Keypoint detection and quantization"},
    {"triangulating points", "Fixed-camera triangulation"},
};

const SubstepTexts* textsOf(ProcessingSubstep substep)
{
    const auto value = static_cast<std::int32_t>(substep);
    constexpr auto count = static_cast<std::int32_t>(std::size(kSubstepTexts));
    return value >= 0 && value < count ? &kSubstepTexts[value] : nullptr;
}

} // namespace

QString processingSubstepCaption(ProcessingSubstep substep)
{
    const SubstepTexts* texts = textsOf(substep);
    return texts ? QString::fromUtf8(texts->caption) : QStringLiteral("unknown");
}

QString processingSubstepTitle(ProcessingSubstep substep)
{
    const SubstepTexts* texts = textsOf(substep);
    return texts ? QString::fromUtf8(texts->title) : QString();
}

} // namespace kestrivan::gui
