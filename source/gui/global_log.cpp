#include "gui/global_log.h"

#include "gui/user_facing_log_wording.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace kestrivan::gui {
namespace {

constexpr qint64 kBytesPerMb = 1048576;
// Trimming keeps three quarters of the limit, so about a quarter of it can
// be appended before the next rewrite.
constexpr qint64 kKeptBytesPerMb = 786432;

std::mutex& globalLogMutex()
{
    static std::mutex mutex;
    return mutex;
}

thread_local bool tlsAppendInProgress = false;

std::int32_t clampMaxSizeMb(std::int32_t value)
{
    return std::clamp(value, GlobalLogWriter::kMinimumMaxSizeMb, GlobalLogWriter::kMaximumMaxSizeMb);
}

QString toQString(const std::filesystem::path& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

class InProgressFlag {
public:
    InProgressFlag() { tlsAppendInProgress = true; }
    ~InProgressFlag() { tlsAppendInProgress = false; }
    InProgressFlag(const InProgressFlag&) = delete;
    InProgressFlag& operator=(const InProgressFlag&) = delete;
};

QByteArray omittedEntryLine(qint64 entryBytes, qint64 limitBytes)
{
    return QByteArrayLiteral("global_log_entry_omitted encoded_size_bytes=") + QByteArray::number(entryBytes) +
           QByteArrayLiteral(" max_size_bytes=") + QByteArray::number(limitBytes) +
           QByteArrayLiteral(" reason=entry_exceeds_limit\n");
}

// The common path: one open in append mode, one write, one close.
bool appendPlain(const std::filesystem::path& path, const QByteArray& entry)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    const char* data = entry.constData();
    qsizetype remaining = entry.size();
    bool written = true;
    while (remaining > 0) {
        const ssize_t n = ::write(fd, data, static_cast<std::size_t>(remaining));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            written = false;
            break;
        }
        data += n;
        remaining -= n;
    }
    return ::close(fd) == 0 && written;
}

// Reads the newest whole lines of the file that fit into `keepBudget` bytes.
bool readKeptTail(QFile& file, qint64 keepBudget, QByteArray& tail)
{
    tail.clear();
    if (keepBudget <= 0) {
        return true;
    }
    const qint64 size = file.size();
    if (size <= 0) {
        return true;
    }
    const qint64 start = std::max<qint64>(0, size - keepBudget);
    if (!file.seek(start)) {
        return false;
    }
    const qint64 wanted = std::min(keepBudget, size - start);
    tail = file.read(wanted);
    if (tail.size() != wanted || file.error() != QFileDevice::NoError) {
        return false;
    }
    if (size - keepBudget > 0) {
        // The kept part starts inside a line: drop that partial line.
        const qsizetype firstLineFeed = tail.indexOf('\n');
        if (firstLineFeed < 0) {
            tail.clear();
        } else {
            tail.remove(0, firstLineFeed + 1);
        }
    }
    return true;
}

bool rewriteTrimmed(const QString& filePath, qint64 currentSize, std::int32_t maxSizeMb, const QByteArray& entry)
{
    QByteArray tail;
    if (currentSize > 0) {
        QFile file(filePath);
        if (!file.open(QIODevice::ReadOnly)) {
            return false;
        }
        const bool read = readKeptTail(file, maxSizeMb * kKeptBytesPerMb - entry.size(), tail);
        file.close();
        if (!read) {
            return false;
        }
    }
    // Atomic replacement: a failed rewrite leaves the previous log intact.
    QSaveFile save(filePath);
    if (!save.open(QIODevice::WriteOnly)) {
        return false;
    }
    if ((!tail.isEmpty() && save.write(tail) != tail.size()) || save.write(entry) != entry.size()) {
        save.cancelWriting();
        return false;
    }
    return save.commit();
}

bool appendLocked(const GlobalLogWriter& writer, const QString& line)
{
    if (writer.path.empty() || line.isEmpty()) {
        return false;
    }
    const std::int32_t maxSizeMb = clampMaxSizeMb(writer.maxSizeMb);
    const qint64 limit = maxSizeMb * kBytesPerMb;

    QByteArray entry = userFacingLogWording(line).toUtf8();
    if (entry.isEmpty() || !entry.endsWith('\n')) {
        entry.append('\n');
    }
    if (entry.size() > limit) {
        entry = omittedEntryLine(entry.size(), limit);
    }

    struct stat status {};
    if (::stat(writer.path.c_str(), &status) != 0) {
        // A file that exists implies its folder; only a missing one needs it.
        const QString folder = QFileInfo(toQString(writer.path)).absolutePath();
        if (!QDir().mkpath(folder)) {
            return false;
        }
        return appendPlain(writer.path, entry);
    }
    const qint64 size = status.st_size;
    if (size <= limit - entry.size()) {
        return appendPlain(writer.path, entry);
    }
    return rewriteTrimmed(toQString(writer.path), size, maxSizeMb, entry);
}

} // namespace

GlobalLogWriter::GlobalLogWriter(std::filesystem::path logPath, std::int32_t limitMb)
    : path(std::move(logPath)), maxSizeMb(clampMaxSizeMb(limitMb))
{
}

GlobalLogWriter::GlobalLogWriter(const GlobalLogWriter& other)
    : path(other.path), maxSizeMb(clampMaxSizeMb(other.maxSizeMb))
{
}

GlobalLogWriter& GlobalLogWriter::operator=(const GlobalLogWriter& other)
{
    path = other.path;
    maxSizeMb = clampMaxSizeMb(other.maxSizeMb);
    return *this;
}

bool GlobalLogWriter::append(const QString& line) const
{
    if (line.contains(QLatin1StringView("ceres"), Qt::CaseInsensitive)) {
        return true;
    }
    // Re-entry from this thread (a Qt warning raised while writing) must
    // fail fast instead of deadlocking on the non-recursive mutex.
    if (tlsAppendInProgress) {
        return false;
    }
    try {
        const InProgressFlag flag;
        const std::lock_guard lock(globalLogMutex());
        return appendLocked(*this, line);
    } catch (...) {
        return false;
    }
}

std::filesystem::path defaultGlobalLogPath()
{
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return std::filesystem::path(appData.toStdString()) / "logs" / "global.log";
}

GlobalLogWriter loadGlobalLogSettings()
{
    GlobalLogWriter writer(defaultGlobalLogPath(), GlobalLogWriter::kDefaultMaxSizeMb);

    QSettings settings;
    settings.beginGroup(QStringLiteral("paths"));
    const QString pathText = settings.value(QStringLiteral("globalLogPath"), toQString(writer.path)).toString();
    bool sizeIsInteger = false;
    const int sizeMb = settings.value(QStringLiteral("globalLogMaxSizeMB"), GlobalLogWriter::kDefaultMaxSizeMb)
                           .toInt(&sizeIsInteger);
    settings.endGroup();

    if (!pathText.trimmed().isEmpty()) {
        writer.path = std::filesystem::path(pathText.toStdString());
    }
    // Out-of-range values are treated as unset, not clamped.
    if (sizeIsInteger && sizeMb >= GlobalLogWriter::kMinimumMaxSizeMb && sizeMb <= GlobalLogWriter::kMaximumMaxSizeMb) {
        writer.maxSizeMb = sizeMb;
    }
    return writer;
}

bool saveGlobalLogSettings(const GlobalLogWriter& writer)
{
    if (writer.path.empty()) {
        return false;
    }
    QSettings settings;
    settings.beginGroup(QStringLiteral("paths"));
    settings.setValue(QStringLiteral("globalLogPath"), toQString(writer.path));
    settings.setValue(QStringLiteral("globalLogMaxSizeMB"), clampMaxSizeMb(writer.maxSizeMb));
    settings.endGroup();
    settings.sync();
    return settings.status() == QSettings::NoError;
}

bool isGlobalLogWriteInProgress()
{
    return tlsAppendInProgress;
}

} // namespace kestrivan::gui
