#include "gui/gui_app_state.h"

#include "gui/processing_settings.h"

#include <QtGlobal>

#include <algorithm>

namespace kestrivan::gui {

GuiAppState::GuiAppState(QObject* parent) : QObject(parent) {}

bool GuiAppState::processingResultExists(ProcessingStep step) const noexcept
{
    switch (step) {
    case ProcessingStep::AlignCameras: return alignmentResultExists_;
    case ProcessingStep::BuildPointCloud: return pointCloudResultExists_;
    case ProcessingStep::TrainSplats: return splatCount_ > 0;
    case ProcessingStep::ImportMedia: break;
    }
    return false;
}

QVariantMap GuiAppState::savedProcessingSettings(ProcessingStep step) const
{
    const auto saved = savedProcessingSettings_.find(step);
    return saved == savedProcessingSettings_.end() ? QVariantMap() : saved->second;
}

QVariantMap GuiAppState::processingSettingsForStep(ProcessingStep step) const
{
    QVariantMap settings = defaultProcessingSettings(step);
    const QVariantMap saved = savedProcessingSettings(step);
    for (auto entry = saved.cbegin(); entry != saved.cend(); ++entry) {
        settings.insert(entry.key(), entry.value());
    }
    return settings;
}

void GuiAppState::setSelectedObjectId(const QString& objectId)
{
    if (selectedObjectId_ == objectId) {
        return;
    }
    selectedObjectId_ = objectId;
    emit selectedObjectIdChanged(selectedObjectId_);
}

void GuiAppState::setOpenedObjectId(const QString& objectId)
{
    if (openedObjectId_ == objectId) {
        return;
    }
    openedObjectId_ = objectId;
    emit openedObjectIdChanged(openedObjectId_);
}

void GuiAppState::setActiveSplatId(const QString& splatId)
{
    if (activeSplatId_ == splatId) {
        return;
    }
    activeSplatId_ = splatId;
    emit activeSplatIdChanged(activeSplatId_);
}

void GuiAppState::setCurrentWorkspaceScreen(WorkspaceScreen screen)
{
    if (currentWorkspaceScreen_ == screen) {
        return;
    }
    currentWorkspaceScreen_ = screen;
    emit currentWorkspaceScreenChanged(screen);
}

void GuiAppState::setCurrentMatchMatrixMode(MatchMatrixMode mode)
{
    if (currentMatchMatrixMode_ == mode) {
        return;
    }
    currentMatchMatrixMode_ = mode;
    emit currentMatchMatrixModeChanged(mode);
}

void GuiAppState::setMatchMatrixSelectedPair(const QString& selectedPair)
{
    if (matchMatrixSelectedPair_ == selectedPair) {
        return;
    }
    matchMatrixSelectedPair_ = selectedPair;
    emit matchMatrixViewStateChanged();
}

// Doubles compare relatively (qFuzzyCompare): a step of 1e-13 on 1.0 is no
// change, any step off or onto 0 is one, and a NaN always is.
void GuiAppState::setMatchMatrixPan(const QPointF& pan)
{
    if (qFuzzyCompare(matchMatrixPan_.x(), pan.x()) && qFuzzyCompare(matchMatrixPan_.y(), pan.y())) {
        return;
    }
    matchMatrixPan_ = pan;
    emit matchMatrixViewStateChanged();
}

void GuiAppState::setMatchMatrixZoom(double zoom)
{
    if (qFuzzyCompare(matchMatrixZoom_, zoom)) {
        return;
    }
    matchMatrixZoom_ = zoom;
    emit matchMatrixViewStateChanged();
}

void GuiAppState::setMatchMatrixSplitRatio(double splitRatio)
{
    if (qFuzzyCompare(matchMatrixSplitRatio_, splitRatio)) {
        return;
    }
    matchMatrixSplitRatio_ = splitRatio;
    emit matchMatrixViewStateChanged();
}

void GuiAppState::setPhotoCount(int count)
{
    const int clamped = std::max(count, 0);
    if (clamped == photoCount_ && clamped == photoPaths_.size()) {
        return;
    }
    photoCount_ = clamped;
    if (!photoPaths_.isEmpty() && photoPaths_.size() != clamped) {
        photoPaths_.clear();
    }
    emit inputMediaChanged();
    emit pipelineVisualStateChanged();
}

void GuiAppState::setPhotoPaths(const QStringList& paths)
{
    if (paths == photoPaths_ && photoCount_ == paths.size()) {
        return;
    }
    photoPaths_ = paths;
    photoCount_ = static_cast<int>(paths.size());
    emit inputMediaChanged();
    emit pipelineVisualStateChanged();
}

void GuiAppState::clearPhotos()
{
    setPhotoPaths(QStringList());
}

void GuiAppState::setVideoCount(int count)
{
    const int clamped = std::max(count, 0);
    if (clamped == videoCount_) {
        return;
    }
    videoCount_ = clamped;
    emit inputMediaChanged();
    emit pipelineVisualStateChanged();
}

void GuiAppState::setMatchesResultExists(bool exists)
{
    if (matchesResultExists_ == exists) {
        return;
    }
    matchesResultExists_ = exists;
    emit pipelineVisualStateChanged();
}

void GuiAppState::setAlignmentResultExists(bool exists)
{
    if (alignmentResultExists_ == exists) {
        return;
    }
    alignmentResultExists_ = exists;
    emit processingResultChanged(ProcessingStep::AlignCameras);
    emit pipelineVisualStateChanged();
}

void GuiAppState::setPointCloudResultExists(bool exists)
{
    if (pointCloudResultExists_ == exists) {
        return;
    }
    pointCloudResultExists_ = exists;
    emit processingResultChanged(ProcessingStep::BuildPointCloud);
    emit pipelineVisualStateChanged();
}

void GuiAppState::setSplatCount(int count)
{
    const int clamped = std::max(count, 0);
    if (clamped == splatCount_) {
        return;
    }
    splatCount_ = clamped;
    emit processingResultChanged(ProcessingStep::TrainSplats);
    emit pipelineVisualStateChanged();
}

void GuiAppState::setSavedProcessingSettings(ProcessingStep step, const QVariantMap& settings)
{
    const QVariantMap difference = differenceFromDefaults(step, normalizeProcessingSettings(step, settings));
    const auto saved = savedProcessingSettings_.find(step);
    if (saved == savedProcessingSettings_.end() ? difference.isEmpty() : difference == saved->second) {
        return;
    }
    if (difference.isEmpty()) {
        savedProcessingSettings_.erase(saved);
    } else {
        savedProcessingSettings_[step] = difference;
    }
    emit processingSettingsChanged(step);
}

}  // namespace kestrivan::gui
