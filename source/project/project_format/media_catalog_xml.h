#pragma once

// The media catalogue document ("MediaCatalog", format versions 1 to 7).

#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/media_catalog.h"

namespace kestrivan::format {

// The document in the layout of the catalogue's own formatVersion (0 is
// written like 1, above 7 like 7). Checks nothing.
std::string writeMediaCatalogXml(const domain::MediaCatalog& catalog);

// The catalogue, or nothing when the text breaks the document's rules or the
// catalogue's invariants. Keeps the document's formatVersion.
std::optional<domain::MediaCatalog> readMediaCatalogXml(std::string_view text);

}  // namespace kestrivan::format
