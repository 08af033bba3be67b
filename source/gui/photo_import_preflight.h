#pragma once

// The steps of a media import that run before anything touches the project:
// classifying the chosen or dropped paths into photos, videos and a project
// file; expanding dropped folders into their images; and reading every
// photo's header once, in parallel, into the image records the import adds.
// Nothing here touches the project or the interface.

#include "base/parallel/indexed_worker_pipeline.h"
#include "project/project_domain/media_catalog.h"

#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>
#include <vector>

namespace kestrivan::gui {

struct TemporalImageGridDiscovery;

// Lower case, compared with the lower-cased file suffix; the order is that
// of the file dialog patterns.
inline constexpr std::array<std::string_view, 7> kImageFileExtensions = {"jpg", "jpeg", "png", "tif",
                                                                        "tiff", "bmp", "webp"};
inline constexpr std::array<std::string_view, 8> kVideoFileExtensions = {"mp4",  "mov", "mkv", "avi",
                                                                        "webm", "m4v", "insv", "360"};

enum class LocalSourceKind : std::int32_t {
    Photo = 0,
    Video = 1,
    Project = 2,
    Unsupported = 3,
};

struct LocalSource {
    QString path;  // absolute, not canonical
    LocalSourceKind kind = LocalSourceKind::Photo;
    std::int64_t inputIndex = 0;  // position of the originating path in the input
};

struct LocalSourceImportPlan {
    QList<LocalSource> sources;  // input order
    QStringList diagnostics;     // user-facing, in the order they arose
    std::uint64_t duplicateCount = 0;
    std::uint64_t imageCount = 0;
    std::uint64_t videoCount = 0;
    std::uint64_t projectCount = 0;
    bool accepted = false;
};

struct OrdinaryImageDiscovery {
    QStringList images;  // absolute paths; empty whenever error is set
    QString error;
    std::uint64_t rootCount = 0;
};

// Whether the lower-cased suffix names a supported photo format. Reads
// neither the file nor its existence.
bool isSupportedImageFile(const QString& path);

LocalSourceKind classifyLocalSourceFile(const QString& path);

// Collects every problem as a user-facing message; never stops early.
LocalSourceImportPlan planLocalSourceImport(const QList<QString>& paths);

// Expands dropped folders into their supported images: roots in input order,
// inside a root by the bytes of the relative path, each file once.
OrdinaryImageDiscovery discoverOrdinaryImages(const QList<QString>& roots, const std::stop_token& stop);

// "*.ext" per extension, joined by one blank.
template <std::size_t N>
QString fileDialogPatterns(const std::array<std::string_view, N>& extensions)
{
    QStringList patterns;
    for (const std::string_view extension : extensions) {
        patterns.push_back(QStringLiteral("*.") +
                           QString::fromLatin1(extension.data(), static_cast<qsizetype>(extension.size())));
    }
    return patterns.join(QLatin1Char(' '));
}

QString videoFileDialogFilter();
// "Photos and Videos (...)", "Images (...)", "Videos (...)".
QStringList mediaFileDialogFilters();

inline constexpr std::size_t kMaximumPhotoImportIoThreads = 64;

// What one header read found and cost.
struct PhotoHeaderInspection {
    QSize size{-1, -1};
    // Bytes the file device returned, read-ahead included.
    std::uint64_t header_read_bytes = 0;
    double open_header_seconds = 0.0;
    double can_read_seconds = 0.0;
};

struct PhotoImportPreflightOptions {
    std::size_t io_threads_count_hint = 5;  // 1 .. kMaximumPhotoImportIoThreads
    std::stop_token stop;
    // (completed, total), strictly increasing; may be empty.
    std::function<void(std::size_t, std::size_t)> progress;
    // Replaces the default header read when set.
    std::function<PhotoHeaderInspection(const QString&)> header_inspector;
};

struct PhotoImportPreflightResult {
    bool ok = false;
    QString title;
    QString detail;
    std::vector<domain::ImageRecord> records;  // input order; empty unless ok
    std::size_t effective_io_threads = 0;
    std::uint64_t header_read_bytes = 0;
    double wall_seconds = 0.0;
    double io_wall_active_seconds = 0.0;
    // Worker-time sums, not wall time.
    double open_header_worker_seconds = 0.0;
    double can_read_worker_seconds = 0.0;
    double record_worker_seconds = 0.0;
    double temporal_validation_seconds = 0.0;
    std::vector<base::parallel::IndexedWorkerTelemetry> worker_telemetry;
};

// Opens every photo once and reads only its header, on "photo_header_io"
// workers, into one image record per path (input order). With an accepted
// temporal grid the records are stamped with their cells and each camera
// must keep one image size across moments (ok false otherwise). A file that
// cannot be opened or validated throws; a stop request throws
// CooperativeCancellationError.
PhotoImportPreflightResult preparePhotoImportRecords(const QList<QString>& paths,
                                                     const TemporalImageGridDiscovery* temporal,
                                                     const PhotoImportPreflightOptions& options);

// The default header read: open, detect the format from the content, read
// the size and validate that the decoder can read the file.
PhotoHeaderInspection readPhotoHeader(const QString& path);

}  // namespace kestrivan::gui
