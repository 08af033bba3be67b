#pragma once

// The recovery offer: whether an earlier writer session of a project left
// committed work that was never resolved. At most one session is offered:
// the first, in marker listing order, whose marker is active, whose recovery
// state is unresolved and whose newest recovery root still loads.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "project/project_domain/root_manifest.h"

namespace kestrivan::store {

struct RecoveryOffer {
    bool found = false;
    std::string sessionId;
    std::string latestRecoveryRoot;  // relative to the folder searched
    std::string latestRecoveryUtc;
    std::uint64_t baseSavedGeneration = 0;
    std::uint64_t latestSavedGeneration = 0;  // the current root's, found or not
};

// Searches the sessions of `filesDir`. Only a failure to list the markers
// reaches `ec`; problems of single sessions only skip them.
RecoveryOffer findRecoveryOffer(const std::filesystem::path& filesDir, const domain::RootManifest& currentRoot,
                                std::error_code& ec);

} // namespace kestrivan::store
