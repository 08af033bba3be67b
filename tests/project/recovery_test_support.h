#pragma once

// Reading back the project event log in the recovery store tests, and a
// small root to store.

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "durable_test_support.h"
#include "project/project_domain/root_manifest.h"

namespace kestrivan::store::testing {

// The lines of the project log of `filesDir` (none when there is no log).
inline std::vector<std::string> logLines(const std::filesystem::path& filesDir)
{
    std::vector<std::string> lines;
    const std::filesystem::path log = filesDir / "logs" / "project.log";
    if (!std::filesystem::exists(log)) {
        return lines;
    }
    std::istringstream in(fs::testing::readFile(log));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The unquoted value of ` key="..."` in an event line (backslash escapes
// undone); nothing when the line has no such field.
inline std::optional<std::string> eventField(std::string_view line, std::string_view key)
{
    const std::string marker = " " + std::string(key) + "=\"";
    const std::size_t at = line.find(marker);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string value;
    for (std::size_t i = at + marker.size(); i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            value += line[++i];
        } else if (line[i] == '"') {
            return value;
        } else {
            value += line[i];
        }
    }
    return std::nullopt;
}

// The keys of an event line after the five fixed ones, in order.
inline std::vector<std::string> eventKeys(std::string_view line)
{
    std::vector<std::string> keys;
    std::size_t pos = 0;
    while ((pos = line.find("=\"", pos)) != std::string_view::npos) {
        const std::size_t start = line.rfind(' ', pos);
        keys.emplace_back(line.substr(start + 1, pos - start - 1));
        // Skip the value.
        std::size_t i = pos + 2;
        while (i < line.size() && line[i] != '"') {
            i += line[i] == '\\' ? 2 : 1;
        }
        pos = i + 1;
    }
    const std::vector<std::string> fixed = {"ts", "level", "event", "files_dir", "log_path"};
    std::vector<std::string> rest;
    for (const std::string& key : keys) {
        bool isFixed = false;
        for (const std::string& f : fixed) {
            isFixed = isFixed || key == f;
        }
        if (!isFixed) {
            rest.push_back(key);
        }
    }
    return rest;
}

// The event lines named `event`, in log order.
inline std::vector<std::string> eventsNamed(const std::filesystem::path& filesDir, std::string_view event)
{
    std::vector<std::string> found;
    for (const std::string& line : logLines(filesDir)) {
        if (eventField(line, "event") == event) {
            found.push_back(line);
        }
    }
    return found;
}

// The last event line named `event`, or an empty text.
inline std::string lastEvent(const std::filesystem::path& filesDir, std::string_view event)
{
    const std::vector<std::string> found = eventsNamed(filesDir, event);
    return found.empty() ? std::string() : found.back();
}

inline domain::RootManifest sampleRoot(std::uint64_t generation, const std::string& name)
{
    domain::RootManifest root;
    root.generation = generation;
    root.projectUuid = domain::parseUuid("00112233-4455-6677-8899-aabbccddeeff");
    root.projectName = name;
    root.savedUtc = "2024-05-01T10:00:00Z";
    domain::AssetRef ref;
    ref.id = "media.catalog.current";
    ref.kind = "media-catalog";
    ref.path = "assets/i/i_0123456789ab_v7.xml";
    ref.sizeBytes = 10;
    ref.sha256 = std::string(64, 'a');
    root.assets.push_back(ref);
    return root;
}

} // namespace kestrivan::store::testing
