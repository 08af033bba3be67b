#pragma once

// The settings of the processing steps: their defaults, their settings
// groups and the normalisation applied whenever saved values are set. Only
// the values that differ from the defaults are kept.

#include "gui/processing_step.h"

#include <QString>
#include <QVariantMap>

namespace kestrivan::gui {

// A new map with the step's defaults; Import photos/videos and unknown steps
// have none. The Train Splats profile catalogue has no default here yet, so
// a stored catalogue is always kept as a saved value.
QVariantMap defaultProcessingSettings(ProcessingStep step);

// The application settings group that holds the step's saved values.
QString processingSettingsGroup(ProcessingStep step);

// The step's values as they are stored: canonical people-masking names,
// only the Build Point Cloud keys that step knows, and the temporarily hidden
// temporal mode replaced (logged).
QVariantMap normalizeProcessingSettings(ProcessingStep step, const QVariantMap& settings);

// The entries of `settings` that are absent from the step's defaults or
// differ from them.
QVariantMap differenceFromDefaults(ProcessingStep step, const QVariantMap& settings);

}  // namespace kestrivan::gui
