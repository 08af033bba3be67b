#include "gui/gui_app_state.h"
#include "gui/people_masking_settings.h"
#include "gui/processing_settings.h"

#include "base/rassert/rassert.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace kestrivan::gui {
namespace {

// Every signal of the state, recorded in emission order by name.
class SignalLog {
public:
    explicit SignalLog(GuiAppState& state)
    {
        const auto record = [this](const char* name) { return [this, name] { names_.push_back(QString::fromLatin1(name)); }; };
        QObject::connect(&state, &GuiAppState::selectedObjectIdChanged, &state, record("selected"));
        QObject::connect(&state, &GuiAppState::openedObjectIdChanged, &state, record("opened"));
        QObject::connect(&state, &GuiAppState::activeSplatIdChanged, &state, record("splat"));
        QObject::connect(&state, &GuiAppState::currentWorkspaceScreenChanged, &state, record("screen"));
        QObject::connect(&state, &GuiAppState::currentMatchMatrixModeChanged, &state, record("mode"));
        QObject::connect(&state, &GuiAppState::matchMatrixViewStateChanged, &state, record("view"));
        QObject::connect(&state, &GuiAppState::inputMediaChanged, &state, record("media"));
        QObject::connect(&state, &GuiAppState::processingResultChanged, &state,
                         [this](ProcessingStep step) { names_.push_back(QStringLiteral("result%1").arg(int(step))); });
        QObject::connect(&state, &GuiAppState::processingSettingsChanged, &state,
                         [this](ProcessingStep step) { names_.push_back(QStringLiteral("settings%1").arg(int(step))); });
        QObject::connect(&state, &GuiAppState::pipelineVisualStateChanged, &state, record("pipeline"));
    }

    QStringList take()
    {
        QStringList names = names_;
        names_.clear();
        return names;
    }

private:
    QStringList names_;
};

TEST(GuiAppState, InitialValues)
{
    const GuiAppState state;
    EXPECT_TRUE(state.selectedObjectId().isEmpty());
    EXPECT_EQ(state.activeSplatId(), QStringLiteral("splat:splat_cleaned"));
    EXPECT_EQ(state.currentWorkspaceScreen(), WorkspaceScreen::Welcome);
    EXPECT_EQ(state.currentMatchMatrixMode(), MatchMatrixMode::Fine);
    EXPECT_EQ(state.matchMatrixSelectedPair(), QStringLiteral("IMG_0001.jpg / IMG_0002.jpg"));
    EXPECT_EQ(state.matchMatrixPan(), QPointF(0, 0));
    EXPECT_EQ(state.matchMatrixZoom(), 1.0);
    EXPECT_EQ(state.matchMatrixSplitRatio(), 0.5);
    EXPECT_FALSE(state.hasInputMedia());
    EXPECT_FALSE(state.processingResultExists(ProcessingStep::TrainSplats));
}

TEST(GuiAppState, SettersEmitOnlyOnRealChanges)
{
    GuiAppState state;
    SignalLog log(state);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        std::function<void()> act;
        QStringList emitted;
    } steps[] = {
        {"select", [&] { state.setSelectedObjectId(QStringLiteral("image:1")); }, {QStringLiteral("selected")}},
        {"select again", [&] { state.setSelectedObjectId(QStringLiteral("image:1")); }, {}},
        {"open", [&] { state.setOpenedObjectId(QStringLiteral("photos")); }, {QStringLiteral("opened")}},
        {"splat", [&] { state.setActiveSplatId(QStringLiteral("splat:a")); }, {QStringLiteral("splat")}},
        {"screen", [&] { state.setCurrentWorkspaceScreen(WorkspaceScreen::PhotosGallery); }, {QStringLiteral("screen")}},
        {"screen again", [&] { state.setCurrentWorkspaceScreen(WorkspaceScreen::PhotosGallery); }, {}},
        {"mode", [&] { state.setCurrentMatchMatrixMode(MatchMatrixMode::Basic); }, {QStringLiteral("mode")}},
        {"pair", [&] { state.setMatchMatrixSelectedPair(QStringLiteral("1/2")); }, {QStringLiteral("view")}},
        {"tiny zoom step", [&] { state.setMatchMatrixZoom(1.0 + 1e-13); }, {}},
        {"zoom", [&] { state.setMatchMatrixZoom(2.0); }, {QStringLiteral("view")}},
        {"NaN zoom", [&] { state.setMatchMatrixZoom(nan); }, {QStringLiteral("view")}},
        {"pan unchanged", [&] { state.setMatchMatrixPan(QPointF(0, 0)); }, {}},
        {"pan y off zero", [&] { state.setMatchMatrixPan(QPointF(0, 1e-300)); }, {QStringLiteral("view")}},
        {"split", [&] { state.setMatchMatrixSplitRatio(0.25); }, {QStringLiteral("view")}},
        {"matches", [&] { state.setMatchesResultExists(true); }, {QStringLiteral("pipeline")}},
        {"alignment", [&] { state.setAlignmentResultExists(true); },
         {QStringLiteral("result0"), QStringLiteral("pipeline")}},
        {"cloud", [&] { state.setPointCloudResultExists(true); },
         {QStringLiteral("result1"), QStringLiteral("pipeline")}},
        {"splats", [&] { state.setSplatCount(2); }, {QStringLiteral("result2"), QStringLiteral("pipeline")}},
        {"negative splats", [&] { state.setSplatCount(-4); }, {QStringLiteral("result2"), QStringLiteral("pipeline")}},
        {"zero splats again", [&] { state.setSplatCount(0); }, {}},
        {"videos", [&] { state.setVideoCount(1); }, {QStringLiteral("media"), QStringLiteral("pipeline")}},
        {"videos again", [&] { state.setVideoCount(1); }, {}},
    };
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(log.take(), step.emitted) << step.name;
    }
    EXPECT_EQ(state.splatCount(), 0);
    EXPECT_TRUE(state.processingResultExists(ProcessingStep::AlignCameras));
    EXPECT_TRUE(state.processingResultExists(ProcessingStep::BuildPointCloud));
    EXPECT_FALSE(state.processingResultExists(ProcessingStep::ImportMedia));
    EXPECT_EQ(state.matchMatrixPan(), QPointF(0, 1e-300));
}

TEST(GuiAppState, PhotoCountAndPathsStayCoupled)
{
    GuiAppState state;
    SignalLog log(state);
    const QStringList changed = {QStringLiteral("media"), QStringLiteral("pipeline")};

    state.setPhotoCount(3);  // the count is known before the paths
    EXPECT_EQ(log.take(), changed);
    EXPECT_TRUE(state.photoPaths().isEmpty());
    EXPECT_TRUE(state.hasInputMedia());

    state.setPhotoPaths({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    EXPECT_EQ(log.take(), changed);
    EXPECT_EQ(state.photoCount(), 3);

    state.setPhotoCount(3);
    EXPECT_TRUE(log.take().isEmpty());
    state.setPhotoPaths({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    EXPECT_TRUE(log.take().isEmpty());

    // Another count drops paths of the old length.
    state.setPhotoCount(2);
    EXPECT_EQ(log.take(), changed);
    EXPECT_TRUE(state.photoPaths().isEmpty());
    EXPECT_EQ(state.photoCount(), 2);

    state.setPhotoCount(-1);
    EXPECT_EQ(state.photoCount(), 0);
    log.take();
    state.setPhotoPaths({QStringLiteral("x")});
    state.clearPhotos();
    EXPECT_EQ(log.take(), changed + changed);
    EXPECT_EQ(state.photoCount(), 0);
    EXPECT_FALSE(state.hasInputMedia());
}

TEST(GuiAppState, SavedProcessingSettingsKeepOnlyDifferences)
{
    GuiAppState state;
    QSignalSpy spy(&state, &GuiAppState::processingSettingsChanged);
    const auto set = [&state](ProcessingStep step, QVariantMap map) { state.setSavedProcessingSettings(step, map); };
    const QString limit = QStringLiteral("basicKeypointLimit");

    set(ProcessingStep::AlignCameras, {{limit, 3000}});
    EXPECT_EQ(spy.count(), 0);
    set(ProcessingStep::AlignCameras, {{limit, 4000}});
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.takeFirst().at(0).value<ProcessingStep>(), ProcessingStep::AlignCameras);
    set(ProcessingStep::AlignCameras, {{limit, 4000}});
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(state.processingSettingsForStep(ProcessingStep::AlignCameras).value(limit).toInt(), 4000);
    EXPECT_EQ(state.processingSettingsForStep(ProcessingStep::AlignCameras).value(QStringLiteral("fineKeypointLimit")),
              QVariant(100000));
    set(ProcessingStep::AlignCameras, {{limit, 3000}});
    EXPECT_EQ(spy.count(), 1);
    EXPECT_TRUE(state.savedProcessingSettings(ProcessingStep::AlignCameras).isEmpty());
    spy.clear();

    // People masking is stored by canonical name.
    set(ProcessingStep::AlignCameras, {{QStringLiteral("ignorePeople"), QStringLiteral("true")}});
    EXPECT_EQ(state.savedProcessingSettings(ProcessingStep::AlignCameras).value(QStringLiteral("ignorePeople")),
              QVariant(QStringLiteral("Mask people")));
    set(ProcessingStep::AlignCameras, {{QStringLiteral("ignorePeople"), QStringLiteral("Disabled")}});
    EXPECT_TRUE(state.savedProcessingSettings(ProcessingStep::AlignCameras).isEmpty());

    // Build Point Cloud keeps only its own keys.
    set(ProcessingStep::BuildPointCloud, {{QStringLiteral("maxDepthMapSide"), 2048}, {limit, 5}});
    EXPECT_EQ(state.savedProcessingSettings(ProcessingStep::BuildPointCloud).keys(),
              QStringList{QStringLiteral("maxDepthMapSide")});

    // The hidden temporal mode is replaced; the moment scope stays.
    set(ProcessingStep::TrainSplats, {{QStringLiteral("temporalProductMode"), QStringLiteral("Propagate forward and backward")},
                                      {QStringLiteral("temporalProductMomentId"), QStringLiteral("moment-3")}});
    EXPECT_EQ(state.savedProcessingSettings(ProcessingStep::TrainSplats).keys(),
              QStringList{QStringLiteral("temporalProductMomentId")});
    set(ProcessingStep::TrainSplats, {{QStringLiteral("temporalProductMode"), QStringLiteral("propagate forward and backward")}});
    EXPECT_TRUE(state.savedProcessingSettings(ProcessingStep::TrainSplats).contains(QStringLiteral("temporalProductMode")));

    // Import photos/videos has no defaults: the saved values are everything.
    set(ProcessingStep::ImportMedia, {{QStringLiteral("x"), 1}});
    EXPECT_EQ(state.processingSettingsForStep(ProcessingStep::ImportMedia), (QVariantMap{{QStringLiteral("x"), 1}}));
}

TEST(ProcessingSettings, GroupsDefaultsAndPeopleMaskingNames)
{
    EXPECT_EQ(processingSettingsGroup(ProcessingStep::AlignCameras), QStringLiteral("processingSettings/alignCameras"));
    EXPECT_EQ(processingSettingsGroup(ProcessingStep::ImportMedia), QStringLiteral("processingSettings/importMedia"));
    EXPECT_EQ(processingSettingsGroup(static_cast<ProcessingStep>(9)), QStringLiteral("processingSettings/unknown"));
    EXPECT_EQ(defaultProcessingSettings(ProcessingStep::BuildPointCloud).value(QStringLiteral("maxPointCloudPoints")),
              QVariant::fromValue<quint64>(2000000ULL));
    EXPECT_TRUE(defaultProcessingSettings(ProcessingStep::ImportMedia).isEmpty());
    EXPECT_EQ(defaultProcessingSettings(ProcessingStep::AlignCameras).value(QStringLiteral("ignorePeople")),
              QVariant(QStringLiteral("Don't detect")));

    EXPECT_EQ(peopleMaskingModeName(0), QStringLiteral("Don't detect"));
    EXPECT_THROW(peopleMaskingModeName(4), base::rassert::RuntimeAssertError);
    const struct {
        const char* value;
        PeopleMaskingMode mode;
    } cases[] = {
        {"Mask people", PeopleMaskingMode::MaskPeople},
        {"1", PeopleMaskingMode::MaskPeople},
        {"Align with keypoints only on people", PeopleMaskingMode::AlignWithPeoplePriority},
        {"Keypoints only on people", PeopleMaskingMode::KeypointsOnlyOnPeople},
        {"mask people", PeopleMaskingMode::DontDetect},
        {"0", PeopleMaskingMode::DontDetect},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(peopleMaskingModeFromSettings({{QStringLiteral("ignorePeople"), QString::fromLatin1(c.value)}}), c.mode)
            << c.value;
    }
    EXPECT_EQ(peopleMaskingModeFromSettings({}), PeopleMaskingMode::DontDetect);
}

}  // namespace
}  // namespace kestrivan::gui
