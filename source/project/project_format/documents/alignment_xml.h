#pragma once

// The alignment document ("quendril.alignment"): the metadata of one camera
// alignment and the references to the packs that hold its bulk data. Every
// floating-point value is written with 17 significant digits, so floats and
// doubles read back bit for bit.

#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/alignment.h"

namespace kestrivan::format {

// The document text. Throws std::invalid_argument("Invalid/versionless
// temporal point ownership") when the temporal point ranges break
// domain::validAlignmentPointOwnership for `points3d`; writes any other
// inconsistency unchanged for the reader to refuse.
std::string writeAlignmentXml(const domain::Alignment& alignment);

// The complete record, or nothing when any rule of the document is broken.
// Never throws for malformed input.
std::optional<domain::Alignment> readAlignmentXml(std::string_view text);

}  // namespace kestrivan::format
