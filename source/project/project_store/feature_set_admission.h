#pragma once

// Admission of a feature set before matching results that rest on it are
// committed: the feature set document, its keypoint pack, its descriptor
// index and every descriptor shard archive must agree, proven from headers,
// indexes and archive directories only (no payload row is read, no file is
// hashed).

#include <system_error>

#include "project/project_domain/asset_ref.h"
#include "project/project_domain/descriptor_index.h"
#include "project/project_domain/feature_set.h"
#include "project/project_format/asset_location.h"

namespace kestrivan::store {

// True when admitted. The first disagreement logs
// "asset.feature_set.admission.fail" (reason, item) into the context's files
// folder and sets EINVAL.
bool validateFeatureSetAdmission(const domain::FeatureSet& featureSet, const domain::DescriptorIndex& index,
                                 domain::AssetLocationKind location, const AssetReadContext& context,
                                 std::error_code& ec);

} // namespace kestrivan::store
