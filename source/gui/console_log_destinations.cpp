#include "gui/console_log_destinations.h"

#include "base/rassert/rassert.h"
#include "project/project_service/append_line_to_file.h"

#include <QByteArray>
#include <QThread>

#include <utility>
#include <vector>

namespace kestrivan::gui {

namespace {

QString pathText(const std::filesystem::path& path)
{
    const auto& native = path.native();
    return QString::fromUtf8(native.data(), static_cast<qsizetype>(native.size()));
}

} // namespace

void ProcessConsoleCapture::installGlobalDestination(const GlobalLogWriter& settings)
{
    auto destination = std::make_shared<Destination>();
    destination->path = settings.path;
    destination->writer = settings;
    std::shared_ptr<Destination> previous;
    {
        std::lock_guard lock(destinationsMutex_);
        destination->generation = nextGeneration_++;
        // Admissions that already hold the previous one finish with it.
        previous = std::exchange(globalDestination_, std::move(destination));
    }
}

void ProcessConsoleCapture::reloadGlobalDestination()
{
    ProcessConsoleCapture* owner = current();
    if (owner == nullptr) {
        return;
    }
    owner->installGlobalDestination(loadGlobalLogSettings());
}

void ProcessConsoleCapture::setProjectDestination(const std::filesystem::path& processingLogPath)
{
    ProcessConsoleCapture* owner = current();
    if (owner == nullptr || processingLogPath.empty()) {
        return;
    }
    RASSERT(QThread::currentThread() == owner->thread());
    owner->reapRetiredDestinations();

    std::lock_guard lock(owner->destinationsMutex_);
    if (owner->projectDestination_ && owner->projectDestination_->path == processingLogPath) {
        return;
    }
    RASSERT(!owner->projectDestination_);
    auto destination = std::make_shared<Destination>();
    destination->generation = owner->nextGeneration_++;
    destination->path = processingLogPath;
    owner->projectDestination_ = std::move(destination);
}

std::function<void()> ProcessConsoleCapture::retireProjectDestination()
{
    ProcessConsoleCapture* owner = current();
    if (owner == nullptr) {
        return {};
    }
    RASSERT(QThread::currentThread() == owner->thread());
    owner->reapRetiredDestinations();

    std::vector<std::shared_ptr<Destination>> retired;
    {
        std::lock_guard lock(owner->destinationsMutex_);
        if (owner->projectDestination_) {
            // Admissions take their references under this mutex, so from here
            // on only those already counted in inFlight can still write to it.
            owner->retiredDestinations_.push_back(std::move(owner->projectDestination_));
            owner->projectDestination_.reset();
        }
        retired = owner->retiredDestinations_;
    }
    if (retired.empty()) {
        return {};
    }
    return [retired = std::move(retired)]() {
        for (const auto& destination : retired) {
            std::unique_lock lock(destination->stateMutex);
            destination->inFlightChanged.wait(lock, [&destination] { return destination->inFlight == 0; });
        }
    };
}

bool ProcessConsoleCapture::writeToDestination(const QString& line, const std::shared_ptr<Destination>& destination,
                                               bool isGlobal, QString& failureLine)
{
    if (!destination) {
        return false;
    }
    bool accepted = false;
    QString error;
    {
        std::lock_guard writeLock(destination->writeMutex);
        if (isGlobal) {
            accepted = destination->writer.append(line);
            if (!accepted) {
                error = QStringLiteral("writer_rejected");
            }
        } else {
            const QByteArray bytes = line.toUtf8();
            const std::error_code ec = service::appendLineToFile(
                destination->path, static_cast<std::size_t>(bytes.size()), bytes.constData());
            accepted = !ec;
            if (!accepted) {
                error = QString::fromStdString(ec.message());
            }
        }
    }

    std::lock_guard stateLock(destination->stateMutex);
    ++destination->attempted;
    if (!accepted) {
        ++destination->failures;
        if (!destination->failureReported) {
            destination->failureReported = true;
            // One multi-argument substitution, so a '%' in the path or the
            // error text is never taken for a placeholder.
            destination->firstFailureLine = consoleTimestampPrefix(
                QStringLiteral("%1 console log write failed. path=%2 generation=%3 attempted=%4 failures=%5 "
                               "error=%6 independent_other_sink=1 retry=disabled terminal_fallback=disabled")
                    .arg(isGlobal ? QStringLiteral("Global") : QStringLiteral("Project"),
                         pathText(destination->path), QString::number(destination->generation),
                         QString::number(destination->attempted), QString::number(destination->failures),
                         error));
            failureLine = destination->firstFailureLine;
        }
    }
    return accepted;
}

void ProcessConsoleCapture::reapRetiredDestinations()
{
    std::vector<QString> notices;
    std::vector<std::shared_ptr<Destination>> released;
    {
        std::lock_guard lock(destinationsMutex_);
        auto kept = retiredDestinations_.begin();
        for (auto it = retiredDestinations_.begin(); it != retiredDestinations_.end(); ++it) {
            bool idle = false;
            {
                std::lock_guard stateLock((*it)->stateMutex);
                if ((*it)->inFlight == 0) {
                    idle = true;
                    notices.push_back(consoleTimestampPrefix(
                        QStringLiteral("Project console destination retired. generation=%1 attempted=%2 "
                                       "failures=%3 in_flight=0 retry=disabled")
                            .arg(QString::number((*it)->generation), QString::number((*it)->attempted),
                                 QString::number((*it)->failures))));
                }
            }
            if (idle) {
                released.push_back(std::move(*it));
            } else {
                if (kept != it) {
                    *kept = std::move(*it);
                }
                ++kept;
            }
        }
        retiredDestinations_.erase(kept, retiredDestinations_.end());
    }
    for (QString& notice : notices) {
        PendingEntry entry;
        entry.text = std::move(notice);
        enqueuePending(std::move(entry));
    }
}

} // namespace kestrivan::gui
