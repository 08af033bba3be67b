#pragma once

// The descriptor index document ("quendril.descriptor.index"): the descriptor
// shard archives of a feature set and, per image, the archive entry that holds
// its descriptors.

#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/descriptor_index.h"

namespace kestrivan::format {

// Writes the record as it is; checks nothing.
std::string writeDescriptorIndexXml(const domain::DescriptorIndex& index);

// The index, or nothing when the root is missing or broken. Archive and entry
// rows that are incomplete or carry a number too large for their field are
// dropped; they never make the document unreadable.
std::optional<domain::DescriptorIndex> readDescriptorIndexXml(std::string_view text);

}  // namespace kestrivan::format
