#pragma once

#include "project/project_service/project_service.h"

#include <QString>

namespace kestrivan::gui {

// Gives the service the retry box as its file-operation failure handler,
// with a retry limit of 3.
void installFileOperationFailureHandler(service::ProjectService& service);

// The failure handler: asks the user through the retry box for each failure
// and answers true to give the operation up. It may be called from any
// thread; the box itself always runs on the GUI thread.
service::FileOperationFailureHandler makeFileIoRetryCallback();

// Shows the modal Retry/Cancel box for `failure` (GUI thread only). Returns
// true unless the user chose Retry.
bool showFileOperationRetryDialog(const fs::FileIoFailure& failure);

// The detailed text of the box.
QString describeFileIoFailure(const fs::FileIoFailure& failure);

} // namespace kestrivan::gui
