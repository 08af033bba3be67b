#pragma once

#include <QStringView>

#include <cstdint>

namespace kestrivan::gui {

// Progress through the two multi-line solver reports; owned by the thread
// that feeds the lines, zero at the start.
struct SolverDiagnosticFilterState {
    std::int32_t cholmodLinesRemaining = 0;
    std::int32_t eigenLinesRemaining = 0;
};

// True when `line` (without its line end) is sparse-solver diagnostic output
// that should be dropped before it reaches the logs. Updates `state`.
bool isSolverDiagnosticLine(SolverDiagnosticFilterState& state, QStringView line);

} // namespace kestrivan::gui
