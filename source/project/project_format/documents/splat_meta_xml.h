#pragma once

// The splat meta document ("quendril.splat.meta"): one Gaussian splat's
// origin, count, active flag, history and the files that make it up. Written
// in version 2; versions 1 (no history) and 2 are read.

#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/splat_meta.h"

namespace kestrivan::format {

// Never fails and checks nothing: callers keep the depth-map id and
// fingerprint both empty or both set, or the reader refuses the document.
std::string writeSplatMetaXml(const domain::SplatMeta& meta);

// The record, or nothing when the text is not a valid splat meta document.
std::optional<domain::SplatMeta> readSplatMetaXml(std::string_view text);

}  // namespace kestrivan::format
