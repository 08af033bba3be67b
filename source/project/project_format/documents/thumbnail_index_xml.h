#pragma once

// The thumbnail index document ("quendril.thumbnail.index"): the thumbnail
// archives and, per image, the archive entry that holds its thumbnail.

#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/thumbnail_index.h"

namespace kestrivan::format {

using ThumbnailIndex = domain::ThumbnailIndex;
using ThumbnailArchiveRef = domain::ThumbnailArchiveRef;
using ThumbnailEntry = domain::ThumbnailIndexEntry;

// Never fails.
std::string writeThumbnailIndexXml(const ThumbnailIndex& index);

// The index, or nothing when the root is missing or broken. Incomplete rows,
// and rows with a number too large for its 32-bit field, are dropped.
std::optional<ThumbnailIndex> readThumbnailIndexXml(std::string_view text);

}  // namespace kestrivan::format
