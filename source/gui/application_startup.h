#pragma once

#include <QString>

#include <exception>
#include <system_error>

namespace kestrivan::gui {

class ProcessConsoleCapture;

// The desktop application: builds every long-lived object of the interface in
// a fixed order, runs the event loop and tears the objects down in reverse.
// Returns the exit code: the event loop's result, or 1 when OpenGL 3.3 core
// is unavailable or an exception escaped the event loop.
int runApplication(int argc, char** argv, ProcessConsoleCapture& capture);

// The modal box telling that a start-up recovery or discard failed and that
// the recovery files were kept.
void showStartupRecoveryFailure(const QString& operation, const std::error_code& error);

// Shows the report the previous run left, if any, then acknowledges it so
// that it is announced only once.
void announcePreviousCrash();

// The start-up failure path of the process entry for a standard exception:
// crash report, "Kestrivan stopped" box on a fresh application object, exit
// code 1.
int reportStartupFailure(int argc, char** argv, const std::exception& error);

// The same for any other exception: a crash report (when a crash folder is
// installed) and exit code 1, nothing shown.
int reportNonStandardStartupFailure();

} // namespace kestrivan::gui
