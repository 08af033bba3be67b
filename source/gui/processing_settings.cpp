#include "gui/processing_settings.h"

#include "gui/people_masking_settings.h"

#include <QtGlobal>

#include <cstdint>

namespace kestrivan::gui {

QVariantMap defaultProcessingSettings(ProcessingStep step)
{
    QVariantMap defaults;
    switch (step) {
    case ProcessingStep::AlignCameras:
        defaults.insert(QStringLiteral("basicKeypointLimit"), 3000);
        defaults.insert(QStringLiteral("coarseKeypointLimit"), 10000);
        defaults.insert(QStringLiteral("fineKeypointLimit"), 100000);
        defaults.insert(QStringLiteral("keypointsPerMegapixel"), 2000);
        defaults.insert(QStringLiteral("coarseSpanningTrees"), 20);
        defaults.insert(QStringLiteral("fineSpanningTrees"), 18);
        defaults.insert(QStringLiteral("preliminaryVideoFramesPerSecond"), 8);
        defaults.insert(QStringLiteral("videoFrameOverlap"), 12);
        defaults.insert(QStringLiteral("tracksKeypointLimit"), 4000);
        defaults.insert(QStringLiteral("ignorePeople"), peopleMaskingModeName(0));
        break;
    case ProcessingStep::BuildPointCloud:
        defaults.insert(QStringLiteral("maxDepthMapSide"), QVariant::fromValue<unsigned int>(1080U));
        defaults.insert(QStringLiteral("maxPointCloudPoints"), QVariant::fromValue<quint64>(2000000ULL));
        break;
    case ProcessingStep::TrainSplats:
        defaults.insert(QStringLiteral("temporalProductMode"), QStringLiteral("Single moment"));
        defaults.insert(QStringLiteral("photoBrightnessCompensationEnabled"), false);
        defaults.insert(QStringLiteral("turboDilatedRenderingEnabled"), false);
        defaults.insert(QStringLiteral("turboAppearanceDensificationEnabled"), true);
        defaults.insert(QStringLiteral("turboSensitivityPruningEnabled"), false);
        defaults.insert(QStringLiteral("postBuildD50LongAxisFilterEnabled"), false);
        defaults.insert(QStringLiteral("finalInteriorLongAxisFilterEnabled"), false);
        defaults.insert(QStringLiteral("fullFrameObjectCoverageFilterEnabled"), false);
        defaults.insert(QStringLiteral("peripheralSplatFilterEnabled"), false);
        defaults.insert(QStringLiteral("peripheralSplatFilteringMode"), QStringLiteral("off"));
        defaults.insert(QStringLiteral("initialSplatSource"), QStringLiteral("Point Cloud + Sparse Alignment points"));
        break;
    case ProcessingStep::ImportMedia:
        break;
    }
    return defaults;
}

QString processingSettingsGroup(ProcessingStep step)
{
    switch (step) {
    case ProcessingStep::AlignCameras: return QStringLiteral("processingSettings/alignCameras");
    case ProcessingStep::BuildPointCloud: return QStringLiteral("processingSettings/buildPointCloud");
    case ProcessingStep::TrainSplats: return QStringLiteral("processingSettings/trainSplats");
    case ProcessingStep::ImportMedia: return QStringLiteral("processingSettings/importMedia");
    }
    return QStringLiteral("processingSettings/unknown");
}

QVariantMap normalizeProcessingSettings(ProcessingStep step, const QVariantMap& settings)
{
    switch (step) {
    case ProcessingStep::AlignCameras: {
        QVariantMap normalized = settings;
        const QString key = QStringLiteral("ignorePeople");
        if (normalized.contains(key)) {
            normalized.insert(key, peopleMaskingModeName(static_cast<int>(peopleMaskingModeFromSettings(settings))));
        }
        return normalized;
    }
    case ProcessingStep::BuildPointCloud: {
        QVariantMap normalized;
        for (const char* key : {"maxDepthMapSide", "maxPointCloudPoints", "temporalProductMode",
                                "temporalProductMomentId", "temporalProductMomentNumber"}) {
            const QString name = QString::fromLatin1(key);
            if (settings.contains(name)) {
                normalized.insert(name, settings.value(name));
            }
        }
        return normalized;
    }
    case ProcessingStep::TrainSplats: {
        QVariantMap normalized = settings;
        const QString key = QStringLiteral("temporalProductMode");
        if (normalized.contains(key) &&
            normalized.value(key).toString() == QStringLiteral("Propagate forward and backward")) {
            normalized.insert(key, QStringLiteral("Single moment"));
            qInfo("3DGS GUI temporal mode restored. old_mode=propagate_forward_backward effective_mode=single_moment "
                  "reason=temporarily_hidden saved_scope_fields=preserved disk_rewrite=save_only");
        }
        return normalized;
    }
    case ProcessingStep::ImportMedia:
        break;
    }
    return settings;
}

QVariantMap differenceFromDefaults(ProcessingStep step, const QVariantMap& settings)
{
    const QVariantMap defaults = defaultProcessingSettings(step);
    QVariantMap difference;
    for (auto entry = settings.cbegin(); entry != settings.cend(); ++entry) {
        const auto fallback = defaults.constFind(entry.key());
        if (fallback == defaults.cend() || !(entry.value() == fallback.value())) {
            difference.insert(entry.key(), entry.value());
        }
    }
    return difference;
}

}  // namespace kestrivan::gui
