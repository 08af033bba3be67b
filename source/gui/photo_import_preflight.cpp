#include "gui/photo_import_preflight.h"

#include "base/parallel/exception_dispatcher.h"
#include "base/rassert/rassert.h"
#include "base/time/active_wall_time.h"
#include "gui/temporal_image_grid.h"
#include "io/image_header.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace kestrivan::gui {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    const auto elapsed = Clock::now() - start;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
}

template <std::size_t N>
bool suffixIn(const QString& suffix, const std::array<std::string_view, N>& extensions)
{
    const QByteArray lowered = suffix.toLower().toUtf8();
    const std::string_view text(lowered.constData(), static_cast<std::size_t>(lowered.size()));
    return std::find(extensions.begin(), extensions.end(), text) != extensions.end();
}

QString lowerSuffix(const QString& path)
{
    return QFileInfo(path).suffix().toLower();
}

// Canonical path, or the absolute one when the file cannot be resolved.
QString identityKey(const QFileInfo& info)
{
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

// A file that counts the bytes the device hands out. Opened buffered, so the
// count includes read-ahead: it is what the header read fetched from disk,
// not what the decoder consumed.
class CountedFile : public QFile {
public:
    explicit CountedFile(const QString& name) : QFile(name) {}
    ~CountedFile() override = default;

    std::uint64_t bytesRead() const noexcept { return bytesRead_; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 result = QFileDevice::readData(data, maxSize);
        if (result > 0) {
            bytesRead_ += static_cast<std::uint64_t>(result);
        }
        return result;
    }

private:
    std::uint64_t bytesRead_ = 0;
};

class HeaderReadError : public std::runtime_error {
public:
    explicit HeaderReadError(const QString& message) : std::runtime_error(message.toUtf8().toStdString()) {}
};

// The file's modification time in UTC as Qt::ISODate writes it. Taken from
// the file system clock directly: Qt's local-time conversion runs through
// the C library's time zone state, which several header workers would
// otherwise touch at once. Empty when the time cannot be read.
std::string modificationTimeUtc(const QString& path)
{
    std::error_code error;
    const auto written = std::filesystem::last_write_time(std::filesystem::path(path.toUtf8().toStdString()), error);
    if (error) {
        return {};
    }
    const auto system = std::chrono::file_clock::to_sys(written);
    const qint64 milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC).toString(Qt::ISODate).toUtf8().toStdString();
}

domain::ImageRecord recordForPath(const QString& path, const QSize& size)
{
    const QFileInfo info(path);
    domain::ImageRecord record;
    record.displayName = info.fileName().toUtf8().toStdString();
    record.originalPath = std::filesystem::path(info.absoluteFilePath().toUtf8().toStdString()).generic_string();
    record.width = static_cast<std::uint32_t>(size.width());
    record.height = static_cast<std::uint32_t>(size.height());
    if (info.exists()) {
        record.fileSizeBytes = static_cast<std::uint64_t>(info.size());
        record.modifiedUtc = modificationTimeUtc(path);
    }
    record.includedInAlignment = true;
    return record;
}

// Leaves the accumulator however the item ends.
class ActiveScope {
public:
    explicit ActiveScope(base::time::ActiveWallTime& active) : active_(active) { active_.enter(); }
    ~ActiveScope() { active_.leave(); }
    ActiveScope(const ActiveScope&) = delete;
    ActiveScope& operator=(const ActiveScope&) = delete;

private:
    base::time::ActiveWallTime& active_;
};

}  // namespace

bool isSupportedImageFile(const QString& path)
{
    return suffixIn(lowerSuffix(path), kImageFileExtensions);
}

LocalSourceKind classifyLocalSourceFile(const QString& path)
{
    if (isSupportedImageFile(path)) {
        return LocalSourceKind::Photo;
    }
    const QString suffix = lowerSuffix(path);
    if (suffixIn(suffix, kVideoFileExtensions)) {
        return LocalSourceKind::Video;
    }
    if (suffix == QStringLiteral("kvx")) {
        return LocalSourceKind::Project;
    }
    return LocalSourceKind::Unsupported;
}

LocalSourceImportPlan planLocalSourceImport(const QList<QString>& paths)
{
    LocalSourceImportPlan plan;
    plan.sources.reserve(paths.size());
    std::unordered_set<QString> seen;
    for (qsizetype index = 0; index < paths.size(); ++index) {
        const QString& path = paths.at(index);
        const QFileInfo info(path);
        if (!info.exists()) {
            plan.diagnostics.push_back(QStringLiteral("Missing local file: %1").arg(path));
            continue;
        }
        if (!info.isFile()) {
            plan.diagnostics.push_back(QStringLiteral("Directories are not imported: %1").arg(path));
            continue;
        }
        const QString absolute = info.absoluteFilePath();
        // Inserted before classification: a second copy of an unsupported
        // file is a duplicate, not a second message.
        if (!seen.insert(identityKey(info)).second) {
            ++plan.duplicateCount;
            continue;
        }
        const LocalSourceKind kind = classifyLocalSourceFile(absolute);
        switch (kind) {
        case LocalSourceKind::Unsupported:
            plan.diagnostics.push_back(QStringLiteral("Unsupported local file: %1").arg(absolute));
            continue;
        case LocalSourceKind::Photo: ++plan.imageCount; break;
        case LocalSourceKind::Video: ++plan.videoCount; break;
        case LocalSourceKind::Project: ++plan.projectCount; break;
        }
        plan.sources.push_back(LocalSource{absolute, kind, static_cast<std::int64_t>(index)});
    }
    if (paths.isEmpty()) {
        plan.diagnostics.push_back(QStringLiteral("No local files were provided."));
    }
    if (plan.projectCount > 1) {
        plan.diagnostics.push_back(QStringLiteral("Only one project can be opened at a time."));
    }
    if (plan.projectCount >= 1 && (plan.imageCount > 0 || plan.videoCount > 0)) {
        plan.diagnostics.push_back(QStringLiteral("A project file cannot be mixed with photos or videos."));
    }
    plan.accepted = plan.diagnostics.isEmpty() && !plan.sources.isEmpty() && plan.projectCount <= 1;
    return plan;
}

OrdinaryImageDiscovery discoverOrdinaryImages(const QList<QString>& roots, const std::stop_token& stop)
{
    OrdinaryImageDiscovery discovery;
    const auto fail = [&discovery](QString error) {
        discovery.error = std::move(error);
        discovery.images.clear();
        return discovery;
    };
    const auto cancel = [&fail] { return fail(QStringLiteral("Ordinary image discovery canceled.")); };
    if (roots.isEmpty()) {
        return fail(QStringLiteral("Dropped directories contain no supported images."));
    }
    std::unordered_set<QString> seen;
    for (const QString& root : roots) {
        if (stop.stop_requested()) {
            return cancel();
        }
        const QFileInfo rootInfo(root);
        if (!rootInfo.exists() || !rootInfo.isDir() || rootInfo.isSymLink()) {
            return fail(QStringLiteral("Ordinary image root is not a regular directory: %1").arg(root));
        }
        ++discovery.rootCount;

        const QDir base(rootInfo.absoluteFilePath());
        // Recursive, regular files and links to files; hidden entries are not
        // listed and links to folders are not followed.
        QDirIterator entries(base.absolutePath(), QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        std::vector<std::pair<QByteArray, QString>> found;
        while (entries.hasNext()) {
            if (stop.stop_requested()) {
                return cancel();
            }
            const QString entry = entries.next();
            if (!isSupportedImageFile(entry)) {
                continue;
            }
            const QString absolute = entries.fileInfo().absoluteFilePath();
            const QString relative = QDir::fromNativeSeparators(base.relativeFilePath(absolute));
            if (relative.isEmpty() || relative == QStringLiteral("..") || relative.startsWith(QStringLiteral("../"))) {
                return fail(QStringLiteral("Ordinary image escaped its dropped root: %1").arg(entry));
            }
            found.emplace_back(relative.toUtf8(), absolute);
        }
        // Bytes of the relative path (a.jpg before a/b.jpg, B.jpg before
        // a.jpg, IMG_10 before IMG_2), then bytes of the absolute path.
        std::sort(found.begin(), found.end(), [](const auto& left, const auto& right) {
            if (left.first != right.first) {
                return left.first < right.first;
            }
            return left.second.toUtf8() < right.second.toUtf8();
        });
        for (const auto& [relative, absolute] : found) {
            if (stop.stop_requested()) {
                return cancel();
            }
            const QFileInfo info(absolute);
            if (!seen.insert(identityKey(info)).second) {
                continue;
            }
            discovery.images.push_back(info.absoluteFilePath());
        }
    }
    if (discovery.images.isEmpty()) {
        return fail(QStringLiteral("Dropped directories contain no supported images."));
    }
    return discovery;
}

QString videoFileDialogFilter()
{
    return QStringLiteral("Videos (%1)").arg(fileDialogPatterns(kVideoFileExtensions));
}

QStringList mediaFileDialogFilters()
{
    const QString images = fileDialogPatterns(kImageFileExtensions);
    const QString videos = fileDialogPatterns(kVideoFileExtensions);
    return {QStringLiteral("Photos and Videos (%1 %2)").arg(images, videos), QStringLiteral("Images (%1)").arg(images),
            videoFileDialogFilter()};
}

PhotoHeaderInspection readPhotoHeader(const QString& path)
{
    PhotoHeaderInspection inspection;
    const auto openStart = Clock::now();
    // JPEG and PNG, told by content as the image reader would, are read by
    // the codecs directly: the reader's plugin lookup takes a process-wide
    // lock that serialised the header workers. The sizes are the same
    // header fields the reader's own JPEG and PNG handlers return.
    const io::ImageHeaderRead direct = io::readImageHeader(std::filesystem::path(QFile::encodeName(path).toStdString()));
    if (!direct.opened) {
        throw HeaderReadError(
            QStringLiteral("Could not open %1: %2").arg(path, QString::fromStdString(direct.error)));
    }
    if (direct.format != io::ImageHeaderFormat::Unknown) {
        inspection.open_header_seconds = secondsSince(openStart);
        if (!direct.error.empty() || direct.width == 0 || direct.height == 0 ||
            direct.width > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
            direct.height > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
            throw HeaderReadError(QStringLiteral("The image decoder could not validate %1: %2")
                                      .arg(path, QString::fromStdString(direct.error)));
        }
        inspection.size = QSize(static_cast<int>(direct.width), static_cast<int>(direct.height));
        inspection.header_read_bytes = direct.bytes_read;
        return inspection;
    }
    CountedFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw HeaderReadError(QStringLiteral("Could not open %1: %2").arg(path, file.errorString()));
    }
    {
        // An empty format: the decoder is chosen from the content.
        QImageReader reader(&file, QByteArray());
        inspection.size = reader.size();
        inspection.open_header_seconds = secondsSince(openStart);
        const auto canReadStart = Clock::now();
        const bool canRead = reader.canRead();
        inspection.can_read_seconds = secondsSince(canReadStart);
        if (!canRead || inspection.size.width() <= 0 || inspection.size.height() <= 0) {
            throw HeaderReadError(
                QStringLiteral("The image decoder could not validate %1: %2").arg(path, reader.errorString()));
        }
    }
    inspection.header_read_bytes = file.bytesRead();
    return inspection;
}

PhotoImportPreflightResult preparePhotoImportRecords(const QList<QString>& paths,
                                                     const TemporalImageGridDiscovery* temporal,
                                                     const PhotoImportPreflightOptions& options)
{
    const bool isTemporal = temporal != nullptr && temporal->accepted;
    RASSERT(options.io_threads_count_hint > 0 && options.io_threads_count_hint <= kMaximumPhotoImportIoThreads,
            options.io_threads_count_hint);
    RASSERT(!isTemporal || temporal->files.size() == static_cast<std::size_t>(paths.size()), temporal->files.size(),
            paths.size());
    const auto wallStart = Clock::now();
    if (options.stop.stop_requested()) {
        throw base::parallel::CooperativeCancellationError();
    }

    PhotoImportPreflightResult result;
    if (paths.isEmpty()) {
        result.ok = true;
        result.wall_seconds = secondsSince(wallStart);
        return result;
    }

    const auto count = static_cast<std::size_t>(paths.size());
    result.effective_io_threads = std::min(options.io_threads_count_hint, count);
    std::vector<domain::ImageRecord> records(count);
    std::vector<PhotoHeaderInspection> inspected(count);
    std::vector<double> recordSeconds(count, 0.0);
    base::time::ActiveWallTime active;

    std::vector<base::parallel::IndexedWorkerSpec> workers(result.effective_io_threads);
    for (auto& worker : workers) {
        worker.name = "photo_header_io";
    }
    // Items are dealt out in turn; a slow run on one worker is not rebalanced.
    std::vector<std::uint64_t> owners(count);
    for (std::size_t item = 0; item < count; ++item) {
        owners[item] = item % result.effective_io_threads;
    }

    base::parallel::IndexedWorkerPipelineOptions pipeline;
    pipeline.queue_capacity_per_worker = 2;
    pipeline.stop_token = options.stop;
    // Workers finish out of order; the caller sees strictly increasing counts.
    std::size_t highestReported = 0;
    if (options.progress) {
        pipeline.progress = [&highestReported, &options](std::uint64_t completed, std::uint64_t total) {
            if (completed > highestReported) {
                highestReported = completed;
                options.progress(completed, total);
            }
        };
    }

    const auto inspectFile = [&](std::uint64_t index) {
        if (options.stop.stop_requested()) {
            throw base::parallel::CooperativeCancellationError();
        }
        const ActiveScope scope(active);
        const QString& path = paths.at(static_cast<qsizetype>(index));
        inspected.at(index) = options.header_inspector ? options.header_inspector(path) : readPhotoHeader(path);
        RASSERT(inspected.at(index).size.width() > 0 && inspected.at(index).size.height() > 0, index,
                path.toStdString(), inspected.at(index).size.width(), inspected.at(index).size.height());
        const auto recordStart = Clock::now();
        records.at(index) = recordForPath(path, inspected.at(index).size);
        recordSeconds.at(index) = secondsSince(recordStart);
    };
    result.worker_telemetry = base::parallel::runDeterministicIndexedWorkerPipeline(
        count, workers, owners, pipeline, [&inspectFile](std::uint64_t) { return inspectFile; },
        [&inspected](std::uint64_t index) { return inspected.at(index).header_read_bytes; });
    result.io_wall_active_seconds = active.seconds();

    const auto validationStart = Clock::now();
    std::vector<QSize> canonicalSizes;
    if (isTemporal) {
        canonicalSizes.assign(temporal->grid.cameras.size(), QSize(-1, -1));
    }
    for (std::size_t index = 0; index < count; ++index) {
        if (options.stop.stop_requested()) {
            throw base::parallel::CooperativeCancellationError();
        }
        result.header_read_bytes += inspected[index].header_read_bytes;
        result.open_header_worker_seconds += inspected[index].open_header_seconds;
        result.can_read_worker_seconds += inspected[index].can_read_seconds;
        result.record_worker_seconds += recordSeconds[index];
        if (!isTemporal) {
            continue;
        }
        const TemporalImageGridCell& cell = temporal->files[index];
        RASSERT(cell.absolutePath == paths.at(static_cast<qsizetype>(index)) &&
                    cell.momentIndex < temporal->grid.moments.size() && cell.cameraIndex < canonicalSizes.size(),
                index, cell.absolutePath.toStdString(), paths.at(static_cast<qsizetype>(index)).toStdString(),
                cell.momentIndex,
                temporal->grid.moments.size(), cell.cameraIndex, canonicalSizes.size());
        QSize& canonical = canonicalSizes[cell.cameraIndex];
        const QSize& size = inspected[index].size;
        if (canonical.width() < 0 || canonical.height() < 0) {
            canonical = size;
        } else if (canonical != size) {
            const domain::TemporalCamera& camera = temporal->grid.cameras[cell.cameraIndex];
            result.title = QStringLiteral("Temporal camera image dimensions differ");
            // One substitution pass: a path holding "%2" stays as it is.
            result.detail = QStringLiteral("Camera %1 has dimensions %2x%3 in one moment and %4x%5 in %6.")
                                .arg(QString::fromStdString(camera.relativeImagePath),
                                     QString::number(canonical.width()), QString::number(canonical.height()),
                                     QString::number(size.width()), QString::number(size.height()),
                                     paths.at(static_cast<qsizetype>(index)));
            result.wall_seconds = secondsSince(wallStart);
            return result;
        }
        domain::ImageRecord& record = records[index];
        record.temporalGridId = temporal->grid.id;
        record.timeMomentId = temporal->grid.moments[cell.momentIndex].id;
        record.temporalCameraId = temporal->grid.cameras[cell.cameraIndex].id;
    }
    result.temporal_validation_seconds = secondsSince(validationStart);
    result.records = std::move(records);
    result.ok = true;
    result.wall_seconds = secondsSince(wallStart);
    return result;
}

}  // namespace kestrivan::gui
