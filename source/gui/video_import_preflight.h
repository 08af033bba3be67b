#pragma once

// Before a video enters a project, every chosen file is turned into a
// complete video record, each of its streams proven decodable by the system
// video provider, or the whole batch is rejected with a user-facing title
// and message. Nothing is accepted partially: a synchronised multi-stream
// source must never be half usable. Runs on the import's worker thread and
// changes no project data.

#include "project/project_domain/media_catalog.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <stop_token>
#include <vector>

namespace kestrivan::gui {

struct VideoImportPreflightCallbacks {
    std::stop_token stopToken;
    // (completed, total) on the calling thread; may be empty.
    std::function<void(int, int)> progress;
};

struct VideoImportPreflight {
    bool accepted = false;
    std::vector<domain::VideoRecord> videos;  // path order; empty unless accepted
    QString title;
    QString message;
    QStringList logLines;  // for the caller's log, in the order they arose
};

// Throws CooperativeCancellationError when a stop is requested before the
// first path or between paths; a running probe is not interrupted.
VideoImportPreflight prepareVideoImportRecords(const QStringList& paths, const VideoImportPreflightCallbacks& callbacks);

}  // namespace kestrivan::gui
