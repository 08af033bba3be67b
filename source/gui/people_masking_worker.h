#pragma once

namespace kestrivan::gui {

// The whole life of a process started with "--people-mask-worker" or
// "--people-mask-probe" as its first argument. Ends the process itself:
// status 0 after a completion line, 2 after a fatal-error line, both on
// standard error. Never returns.
[[noreturn]] int runPeopleMaskingWorker(int argc, char** argv);

} // namespace kestrivan::gui
