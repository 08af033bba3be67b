#pragma once

// Runs one long stage of an interface flow on its own thread while the
// interface thread keeps handling events (repaints, the cancel button) in a
// local event loop, then joins the thread.

#include <exception>
#include <functional>

namespace kestrivan::gui {

// Returns the exception the callable threw, or an empty pointer. An
// exception while starting or running the loop is returned the same way,
// after the thread has been waited for.
std::exception_ptr runImportStageWorker(const std::function<void()>& body);

}  // namespace kestrivan::gui
