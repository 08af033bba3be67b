#pragma once

// The feature set document ("quendril.feature.set"), in its two forms:
// version 1 names one keypoint pack (and optionally a descriptor index),
// version 2 names one compact coordinate pack per time moment.

#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/feature_set.h"

namespace kestrivan::format {

// The document text, or the empty string (a refused write) when
// sfmRequiredKeypointFlags is above 3 or a version 2 record fails
// store::validCompactFeatureSet. Any version other than 2 gets the version 1
// body.
std::string writeFeatureSetXml(const domain::FeatureSet& featureSet);

// The record, or nothing when the document breaks a rule. Version 1 drops
// incomplete image rows; version 2 refuses them and must pass the compact
// admission check.
std::optional<domain::FeatureSet> readFeatureSetXml(std::string_view text);

}  // namespace kestrivan::format
