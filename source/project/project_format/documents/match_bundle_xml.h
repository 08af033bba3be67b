#pragma once

// The match bundle document ("quendril.match.bundle", version 1): the match
// packs of one matching run with its timing, optional per-stage statistics
// and temporal sampling.

#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/match_bundle.h"

namespace kestrivan::format {

// Always produces a document; checks nothing.
std::string writeMatchBundleXml(const domain::MatchBundle& bundle);

// The record, or nothing when a rule is broken. Match pack rows that are
// incomplete or name an unknown stage are dropped without failing.
std::optional<domain::MatchBundle> readMatchBundleXml(std::string_view text);

}  // namespace kestrivan::format
