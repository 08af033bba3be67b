// Event-log reports of an asset write journal removing the files of a task
// that did not publish, and the file checks of the video frame publication.

#include "project/project_service/project_service.h"

#include "project/project_fs/project_event_log.h"
#include "project/project_fs/sha256.h"

#include <cstdio>
#include <fstream>
#include <vector>

namespace kestrivan::service {

namespace {

// The journal measures the cleanup itself, so its seconds are printed as
// they come rather than through formatElapsedSeconds.
std::string formatJournalSeconds(double seconds)
{
    char text[64];
    std::snprintf(text, sizeof text, "%f", seconds);
    return text;
}

} // namespace

JournalCleanupFailureCallback makeVideoExtractionCleanupFailureCallback(std::filesystem::path filesDir)
{
    return [filesDir = std::move(filesDir)](const std::filesystem::path& path, std::error_code error) {
        store::logProjectEvent(filesDir, "warn", "service.video_extraction.rollback.fail",
                               {{"path", store::formatEventPathField(path)}, {"error", error.message()}});
    };
}

JournalCleanupFailureCallback ProjectService::matchingCleanupFailureCallback() const
{
    return [this](const std::filesystem::path& path, std::error_code error) {
        store::logProjectEvent(files_dir_, "error", "service.matching.cleanup.fail",
                               {{"path", store::formatEventPathField(path)}, {"error", error.message()}});
    };
}

JournalCleanupSummaryCallback ProjectService::matchingCleanupSummaryCallback() const
{
    return [this](std::uint64_t removed, std::uint64_t failed, double seconds) {
        store::logProjectEvent(files_dir_, "info", "service.matching.cleanup.finished",
                               {{"removed_files", std::to_string(removed)},
                                {"failed_files", std::to_string(failed)},
                                {"elapsed_seconds", formatJournalSeconds(seconds)},
                                {"prior_assets_preserved", "true"}});
    };
}

void measureFileSha256(MeasuredFileSha256& result, std::error_code& ec, const std::filesystem::path& path)
{
    result = {};
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ec = std::make_error_code(std::errc::io_error);
        return;
    }
    fs::Sha256 hasher;
    std::vector<char> chunk(65536);
    std::uint64_t size = 0;
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = in.gcount();
        if (got > 0) {
            hasher.update(chunk.data(), static_cast<std::size_t>(got));
            size += static_cast<std::uint64_t>(got);
        }
    }
    // A short read sets failbit together with eofbit; badbit or failbit
    // without end of file is a read error.
    if (!in.eof() || in.bad()) {
        ec = std::make_error_code(std::errc::io_error);
        return;
    }
    result.sizeBytes = size;
    result.sha256 = hasher.finalizeHex();
    ec.clear();
}

const char* findNonLowercaseHex(const char* first, const char* last) noexcept
{
    for (; first != last; ++first) {
        const char c = *first;
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            break;
        }
    }
    return first;
}

} // namespace kestrivan::service
