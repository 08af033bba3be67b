#pragma once

// The camera catalogue document ("quendril.camera.catalog"). Written always
// as version 3; versions 1 to 3 are read into the current model.

#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/camera_catalog.h"

namespace kestrivan::format {

// The document text; every double with 17 significant digits so that it
// reads back bit for bit. Never fails and checks nothing.
std::string writeCameraCatalogXml(const domain::CameraCatalog& catalog);

// The whole catalogue (formatVersion 3), or nothing when any group, rig, rig
// member or assignment breaks the document's rules. Checks the document's
// form only; the catalogue rules are validateCameraCatalog's.
std::optional<domain::CameraCatalog> readCameraCatalogXml(std::string_view text);

}  // namespace kestrivan::format
