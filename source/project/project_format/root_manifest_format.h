#pragma once

// The project root document ("QuendrilProjectRoot", format versions 1 to 7).

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/root_manifest.h"

namespace kestrivan::format {

struct RootManifestFormat {
    // The document text, a pure function of the record byte for byte (the
    // service compares and hashes it). Throws std::invalid_argument, before
    // writing anything, for an inconsistent temporal membership or for content
    // that the root's formatVersion does not allow.
    static std::string toXml(const domain::RootManifest& root);

    // The root, or nothing when the text is not a valid root of its version.
    static std::optional<domain::RootManifest> fromXml(std::string_view text);
};

// Nothing when the membership is empty, else ` temporalSeries="…"
// temporalGrid="…" timeMoment="…"` on the current line.
void writeTemporalProductAttributes(std::ostream& out, const domain::TemporalMembership& temporal);

// The temporal attributes of one point cloud or splat element; nothing when
// they are incomplete, empty, or not allowed at the root's formatVersion.
std::optional<domain::TemporalMembership> readTemporalProductAttributes(std::string_view element,
                                                                        std::uint64_t formatVersion);

}  // namespace kestrivan::format
