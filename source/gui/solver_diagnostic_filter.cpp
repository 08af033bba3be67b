#include "gui/solver_diagnostic_filter.h"

#include <array>

namespace kestrivan::gui {
namespace {

bool isDigits(QStringView text)
{
    if (text.isEmpty()) {
        return false;
    }
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return true;
}

// The line contains `marker` and the text after its last occurrence is digits.
bool endsInDigitsAfter(QStringView line, QStringView marker)
{
    const qsizetype at = line.lastIndexOf(marker);
    return at >= 0 && isDigits(line.sliced(at + marker.size()));
}

// prefix + digits + suffix, nothing before or after.
bool isPrefixDigitsSuffix(QStringView line, QStringView prefix, QStringView suffix)
{
    if (line.size() <= prefix.size() + suffix.size() || !line.startsWith(prefix) || !line.endsWith(suffix)) {
        return false;
    }
    return isDigits(line.sliced(prefix.size(), line.size() - prefix.size() - suffix.size()));
}

constexpr std::array<QStringView, 7> kEigenReportPrefixes = {
    u"  L:        ", u"  diag:     ", u"  tree:     ", u"  nonzeros: ",
    u"  perm:     ", u"  perm^-1:  ", u"  TOTAL:    ",
};

constexpr std::array<QStringView, 14> kCholmodReportPrefixes = {
    u"  Architecture:",
    u"    sizeof(",
    u"  Results from most recent analysis:",
    u"    Cholesky flop count:",
    u"    Nonzeros in L:",
    u"  memory blocks in use:",
    u"  memory in use (MB):",
    u"  peak memory usage (MB):",
    u"  maxrank:",
    u"  supernodal control:",
    u"  nmethods:",
    u"    method ",
    u"        flop count:",
    u"        nnz(L):",
};

constexpr std::int32_t kEigenReportLines = 7;
constexpr std::int32_t kCholmodReportLines = 32;

} // namespace

bool isSolverDiagnosticLine(SolverDiagnosticFilterState& state, QStringView line)
{
    // Eigen symbolic-analysis memory report: a header, then up to seven
    // "<label> <n>Mb" lines ending with TOTAL.
    if (isPrefixDigitsSuffix(line, u"eigensparse.cc:", u" Symbolic Analysis")) {
        state.eigenLinesRemaining = kEigenReportLines;
        return true;
    }
    if (state.eigenLinesRemaining > 0) {
        --state.eigenLinesRemaining;
        if (line.endsWith(u"Mb")) {
            for (const QStringView prefix : kEigenReportPrefixes) {
                if (isPrefixDigitsSuffix(line, prefix, u"Mb")) {
                    if (prefix == kEigenReportPrefixes.back()) {
                        state.eigenLinesRemaining = 0;
                    }
                    return true;
                }
            }
        }
    }

    if (line.startsWith(u"compressed_row_sparse_matrix.cc:") && line.contains(u" # of rows: ") &&
        endsInDigitsAfter(line, u" Allocating ")) {
        return true;
    }
    if (line.startsWith(u"block_sparse_matrix.cc:") && line.endsWith(u" bytes.") &&
        endsInDigitsAfter(line.chopped(7), u" Allocating values array with ")) {
        return true;
    }
    if (line.startsWith(u"block_random_access_sparse_matrix.cc:") && line.contains(u" Matrix Size [") &&
        endsInDigitsAfter(line, u"] ")) {
        return true;
    }
    if (line.startsWith(u"detect_structure.cc:") && line.contains(u" Schur complement static structure <") &&
        line.endsWith(u">.")) {
        return true;
    }

    // CHOLMOD symbolic-analysis report: a header, then up to 32 lines ending
    // with "  OK".
    if (line.startsWith(u"CHOLMOD version ") && line.endsWith(u": Symbolic Analysis: status: OK")) {
        state.cholmodLinesRemaining = kCholmodReportLines;
        return true;
    }
    if (state.cholmodLinesRemaining > 0) {
        --state.cholmodLinesRemaining;
        if (line == u"  OK") {
            state.cholmodLinesRemaining = 0;
            return true;
        }
        for (const QStringView prefix : kCholmodReportPrefixes) {
            if (line.startsWith(prefix)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace kestrivan::gui
