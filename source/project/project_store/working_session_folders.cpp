#include "project/project_store/working_session_folders.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kestrivan::store {

WorkingSessionContext::WorkingSessionContext(std::filesystem::path dir, domain::Uuid uuid, std::string id,
                                             domain::RootManifest base, std::filesystem::path shortcut,
                                             std::filesystem::path files)
    : projectUuid(uuid), sessionId(std::move(id)), baseRoot(std::move(base)), workingRoot(baseRoot),
      sessionDir(std::move(dir)), shortcutPath(std::move(shortcut)), filesDir(std::move(files))
{
}

bool WorkingSessionContext::hasTempAssets() const
{
    for (const auto& asset : workingRoot.assets) {
        if (asset.location == domain::AssetLocationKind::TempWorkingSession) {
            return true;
        }
    }
    return false;
}

std::filesystem::path workingSessionDirFor(const std::filesystem::path& tempRoot, const domain::Uuid& projectUuid,
                                           const std::string& sessionId)
{
    return tempRoot / domain::formatUuid(projectUuid) / sessionId;
}

std::string newWorkingSessionId()
{
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch();
    std::mt19937_64 engine(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ticks).count()));
    const auto value = static_cast<std::uint32_t>(engine());
    char text[16];
    std::snprintf(text, sizeof text, "%04x%04x", static_cast<unsigned>(value >> 16),
                  static_cast<unsigned>(value & 0xFFFFu));
    return text;
}

WorkingSessionContext createWorkingSessionDirs(const std::filesystem::path& tempRoot, const domain::Uuid& projectUuid,
                                               const domain::RootManifest& baseRoot,
                                               const std::filesystem::path& shortcutPath,
                                               const std::filesystem::path& filesDir)
{
    std::string sessionId = newWorkingSessionId();
    std::filesystem::path sessionDir = workingSessionDirFor(tempRoot, projectUuid, sessionId);
    // A folder of that id belongs to another (possibly recoverable) session:
    // draw again rather than write into it. Ids come from the steady clock, so
    // the next draw differs once the clock has moved.
    for (std::error_code ec; std::filesystem::exists(std::filesystem::symlink_status(sessionDir, ec));) {
        std::this_thread::sleep_for(std::chrono::microseconds(1));
        sessionId = newWorkingSessionId();
        sessionDir = workingSessionDirFor(tempRoot, projectUuid, sessionId);
    }
    for (const char* name : {"roots", "assets", "staging"}) {
        std::error_code ec;
        std::filesystem::create_directories(sessionDir / name, ec);
        if (ec) {
            throw std::runtime_error(std::string("Failed to create working session ") + name +
                                     "/ directory: " + ec.message());
        }
    }
    return WorkingSessionContext(sessionDir, projectUuid, sessionId, baseRoot, shortcutPath, filesDir);
}

} // namespace kestrivan::store
