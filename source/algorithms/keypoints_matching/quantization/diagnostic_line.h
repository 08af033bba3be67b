#pragma once

#include <cstdio>
#include <string>

namespace kestrivan::algorithms {

// Writes one finished diagnostics line to stdout and flushes it. One call per
// line: stdio locks the stream per call, so concurrent runs never interleave
// within a line.
inline void writeDiagnosticLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace kestrivan::algorithms
