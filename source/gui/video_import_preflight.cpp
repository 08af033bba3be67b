#include "gui/video_import_preflight.h"

#include "base/parallel/exception_dispatcher.h"
#include "io/video_io.h"
#include "io/video_stream_validation.h"

#include <QFileInfo>

#include <filesystem>
#include <string>

namespace kestrivan::gui {
namespace {

QString fromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Components joined by single "/": runs of separators become one, a lone
// root stays "/", "." components remain.
std::string genericPath(const std::string& path)
{
    std::string text;
    bool previousSeparator = false;
    for (const char c : path) {
        if (c == '/') {
            if (!previousSeparator) {
                text += '/';
            }
            previousSeparator = true;
            continue;
        }
        text += c;
        previousSeparator = false;
    }
    if (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

QString focalText(double value)
{
    return QString::number(value, 'g', 12);
}

void throwIfStopped(const std::stop_token& stop)
{
    if (stop.stop_requested()) {
        throw base::parallel::CooperativeCancellationError();
    }
}

}  // namespace

VideoImportPreflight prepareVideoImportRecords(const QStringList& paths, const VideoImportPreflightCallbacks& callbacks)
{
    VideoImportPreflight result;
    throwIfStopped(callbacks.stopToken);
    const int total = static_cast<int>(paths.size());
    if (callbacks.progress) {
        callbacks.progress(0, total);
    }
    if (paths.isEmpty()) {
        result.accepted = true;
        return result;
    }

    if (!io::systemVideoBackendAvailable()) {
        const QString guidance =
            fromUtf8(io::videoDecodeGuidance(std::string(), io::VideoDecodeFailureKind::BackendUnavailable));
        result.logLines.push_back(QStringLiteral("Video preflight rejected. reason=system_video_backend_unavailable "
                                                 "guidance=%1 partial_project_mutation=0")
                                      .arg(guidance));
        result.title = QStringLiteral("System video support is unavailable");
        result.message = guidance;
        return result;
    }

    const QString backend = fromUtf8(io::systemVideoBackendName());
    for (int position = 0; position < total; ++position) {
        throwIfStopped(callbacks.stopToken);
        const QString& path = paths.at(position);
        const std::string utf8Path = path.toUtf8().toStdString();
        domain::VideoRecord record;
        record.displayName = QFileInfo(path).fileName().toUtf8().toStdString();
        record.originalPath = genericPath(utf8Path);

        io::VideoInfo info;
        try {
            info = io::probeVideo(std::filesystem::path(utf8Path));
        } catch (const std::exception& error) {
            const QString detail = QString::fromUtf8(error.what());
            result.logLines.push_back(
                QStringLiteral("Video probe failed. path=%1 backend=%2 error=%3 partial_video_accepted=0")
                    .arg(path, backend, detail));
            result.title = QStringLiteral("Video could not be inspected");
            result.message = QStringLiteral("The operating-system video provider could not inspect %1. The video was "
                                            "not added.\n\nSystem detail: %2")
                                 .arg(path, detail);
            result.videos.clear();
            return result;
        }
        record.durationSeconds = info.duration_seconds;
        record.fileSizeBytes = info.file_size_bytes;

        const io::VideoStreamValidation validation = io::validateVideoStreams(std::filesystem::path(utf8Path), info);
        const QString validationBackend = fromUtf8(validation.backend);
        const QString probedStreams = QString::number(info.video_streams.size());
        if (!validation.valid) {
            const io::VideoDecodeFailure& failure = validation.failure;
            const QString codec = failure.codec.empty() ? QStringLiteral("unknown") : fromUtf8(failure.codec);
            const QString guidance = fromUtf8(failure.guidance);
            const QString detail = fromUtf8(failure.detail);
            result.logLines.push_back(
                QStringLiteral("Video system-codec validation failed. path=%1 backend=%2 stream=%3 codec=%4 "
                               "validated_streams=%5 required_streams=%6 failure=%7 detail=%8 guidance=%9 "
                               "partial_video_accepted=0")
                    .arg(path, validationBackend, QString::number(failure.stream_index), codec,
                         QString::number(validation.validated_streams), probedStreams,
                         QString::number(static_cast<int>(failure.kind)), detail, guidance));
            result.title = QStringLiteral("Required video codec is unavailable");
            result.message =
                QStringLiteral("Kestrivan could not decode required video stream %1 (%2) through %3.\n\n%4\n\nSystem "
                               "detail: %5\n\nThe video was not added. Playback and frame extraction remain disabled "
                               "for the complete video so a synchronized multi-stream source cannot be accepted "
                               "partially.")
                    .arg(QString::number(failure.stream_index), codec, validationBackend, guidance, detail);
            result.videos.clear();
            return result;
        }
        result.logLines.push_back(QStringLiteral("Video system-codec validation passed. path=%1 backend=%2 "
                                                 "validated_streams=%3 required_streams=%4 color_conversion=system "
                                                 "capability=playback_and_extraction")
                                      .arg(path, validationBackend, QString::number(validation.validated_streams),
                                           probedStreams));

        std::vector<std::string> titles;
        titles.reserve(info.video_streams.size());
        for (const io::VideoStreamInfo& stream : info.video_streams) {
            titles.push_back(stream.title);
        }
        const std::vector<std::string> roles = io::videoStreamDisplayNames(titles);
        if (roles.size() != info.video_streams.size()) {
            result.title = QStringLiteral("Video could not be inspected");
            result.message =
                QStringLiteral("The operating-system video provider returned inconsistent stream roles for %1.")
                    .arg(path);
            result.videos.clear();
            return result;
        }

        for (std::size_t ordinal = 0; ordinal < info.video_streams.size(); ++ordinal) {
            const io::VideoStreamInfo& probed = info.video_streams[ordinal];
            domain::VideoStreamRecord stream;
            stream.streamIndex = probed.stream_index;
            stream.role = roles[ordinal];
            stream.codecName = probed.codec;
            stream.width = probed.width;
            stream.height = probed.height;
            stream.timeBaseNumerator = probed.time_base_numerator;
            stream.timeBaseDenominator = probed.time_base_denominator;
            stream.nominalFramesPerSecond = probed.frame_rate;
            stream.sourceFrameCount = probed.frame_count;
            stream.cameraMake = probed.camera_make.value_or(std::string());
            stream.cameraModel = probed.camera_model.value_or(std::string());
            stream.focalLengthMillimeters = probed.focal_length_mm.value_or(0.0);
            stream.focalLength35mmEquivalent = probed.focal_length_35mm_equivalent.value_or(0.0);
            if (record.streams.empty()) {
                record.width = stream.width;
                record.height = stream.height;
                record.fps = stream.nominalFramesPerSecond;
            }
            result.logLines.push_back(
                QStringLiteral("Video stream identity accepted. path=%1 role=%2 application_ordinal=%3 "
                               "backend_stream_id=%4 codec=%5 camera_make=%6 camera_model=%7 focal_length_mm=%8 "
                               "focal_length_35mm_equivalent=%9 metadata_policy=typed_only")
                    .arg(path, fromUtf8(stream.role), QString::number(ordinal), fromUtf8(probed.backend_stream_id),
                         fromUtf8(stream.codecName), fromUtf8(stream.cameraMake), fromUtf8(stream.cameraModel),
                         focalText(stream.focalLengthMillimeters), focalText(stream.focalLength35mmEquivalent)));
            record.streams.push_back(std::move(stream));
        }
        result.logLines.push_back(QStringLiteral("Video source accepted. path=%1 streams=%2 duration_seconds=%3")
                                      .arg(path, QString::number(record.streams.size()),
                                           QString::number(record.durationSeconds, 'f', 3)));
        result.videos.push_back(std::move(record));
        if (callbacks.progress) {
            callbacks.progress(position + 1, total);
        }
    }
    result.accepted = true;
    return result;
}

}  // namespace kestrivan::gui
