#include "gui/solver_diagnostic_filter.h"

#include <QString>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using kestrivan::gui::isSolverDiagnosticLine;
using kestrivan::gui::SolverDiagnosticFilterState;

// A line and whether the filter must drop it; lines of one sequence share
// one filter state, as on the console reader thread.
using Sequence = std::vector<std::pair<QString, bool>>;

void expectSequence(const char* name, const Sequence& lines)
{
    SCOPED_TRACE(name);
    SolverDiagnosticFilterState state;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(isSolverDiagnosticLine(state, lines[i].first), lines[i].second)
            << "line " << i << ": '" << lines[i].first.toStdString() << "'";
    }
}

TEST(SolverDiagnosticFilterTest, SingleLinePatterns)
{
    const std::pair<QString, bool> cases[] = {
        {"eigensparse.cc:123 Symbolic Analysis", true},
        {"eigensparse.cc: Symbolic Analysis", false},
        {"eigensparse.cc:12a Symbolic Analysis", false},
        {"eigensparse.cc:-1 Symbolic Analysis", false},
        {" eigensparse.cc:123 Symbolic Analysis", false},
        {"eigensparse.cc:123 Symbolic Analysis ", false},
        {"compressed_row_sparse_matrix.cc:64 # of rows: 10 # of columns: 12 num_nonzeros: 20. Allocating 2048",
         true},
        {"compressed_row_sparse_matrix.cc:64 # of rows: 10 Allocating 2048 bytes", false},
        {"compressed_row_sparse_matrix.cc:64 Allocating 2048", false},
        {"block_sparse_matrix.cc:80 Allocating values array with 1024 bytes.", true},
        {"block_sparse_matrix.cc:80 Allocating values array with 1024 bytes", false},
        {"block_sparse_matrix.cc:80 Allocating values array with  bytes.", false},
        {"block_random_access_sparse_matrix.cc:87 Matrix Size [120,120] 14400", true},
        {"block_random_access_sparse_matrix.cc:87 Matrix Size [120,120]  14400", false},
        {"block_random_access_sparse_matrix.cc:87 Size [120,120] 14400", false},
        {"detect_structure.cc:113 Schur complement static structure <2,3,6>.", true},
        {"detect_structure.cc:113 Schur complement static structure <2,3,6>", false},
        {"detect_structure.cc:113 Schur complement static structure 2,3,6>.", false},
        {"  L:        12Mb", false}, // outside an Eigen report
        {"  Architecture: x86", false}, // outside a CHOLMOD report
        {"  OK", false},
        {"", false},
        {"Solving with 12 threads", false},
    };
    for (const auto& [line, dropped] : cases) {
        SolverDiagnosticFilterState state;
        EXPECT_EQ(isSolverDiagnosticLine(state, line), dropped) << "'" << line.toStdString() << "'";
    }
}

TEST(SolverDiagnosticFilterTest, EigenReport)
{
    expectSequence("complete report", {
        {"eigensparse.cc:123 Symbolic Analysis", true},
        {"  L:        12Mb", true},
        {"  diag:     0Mb", true},
        {"  tree:     1Mb", true},
        {"  nonzeros: 3Mb", true},
        {"  perm:     0Mb", true},
        {"  perm^-1:  0Mb", true},
        {"  TOTAL:    40Mb", true},
        {"  L:        12Mb", false}, // TOTAL closed the report
    });
    expectSequence("malformed sizes", {
        {"eigensparse.cc:1 Symbolic Analysis", true},
        {"  L:        12 Mb", false},
        {"  L:        Mb", false},
        {"  l:        12Mb", false},
        {"  L:       12Mb", false},
        {"  L:        12MB", false},
        {"  TOTAL:    40Mb", true},
    });
    expectSequence("window of seven lines", {
        {"eigensparse.cc:7 Symbolic Analysis", true},
        {"unrelated 1", false},
        {"unrelated 2", false},
        {"unrelated 3", false},
        {"unrelated 4", false},
        {"unrelated 5", false},
        {"unrelated 6", false},
        {"  perm:     5Mb", true}, // seventh line after the header
        {"  perm:     5Mb", false}, // eighth
    });
    expectSequence("header restarts the count", {
        {"eigensparse.cc:7 Symbolic Analysis", true},
        {"a", false}, {"b", false}, {"c", false}, {"d", false}, {"e", false},
        {"eigensparse.cc:8 Symbolic Analysis", true},
        {"a", false}, {"b", false}, {"c", false}, {"d", false}, {"e", false}, {"f", false},
        {"  TOTAL:    40Mb", true},
    });
}

TEST(SolverDiagnosticFilterTest, CholmodReport)
{
    expectSequence("complete report", {
        {"CHOLMOD version 5.0.1, Oct 26, 2023: Symbolic Analysis: status: OK", true},
        {"  Architecture: Linux", true},
        {"    sizeof(int):      4", true},
        {"  Results from most recent analysis:", true},
        {"    Cholesky flop count: 1.2e+06", true},
        {"    Nonzeros in L:       3000", true},
        {"  memory blocks in use:          12", true},
        {"  memory in use (MB):           0.1", true},
        {"  peak memory usage (MB):       0.2", true},
        {"  maxrank:    update/downdate rank:   8", true},
        {"  supernodal control: 1 40 (supernodal if flops/lnz >= 40)", true},
        {"  nmethods:   1", true},
        {"    method 0: user permutation", true},
        {"        flop count: 1.2e+06", true},
        {"        nnz(L):     3000", true},
        {"Solver step", false}, // unrelated lines inside the window are kept
        {"  OK", true},
        {"  Architecture: Linux", false}, // "  OK" closed the report
    });
    expectSequence("other letter case does not open a report", {
        {"CHOLMOD VERSION 5.0.1: SYMBOLIC ANALYSIS: STATUS: OK", false},
        {"  Architecture: Linux", false},
    });
    expectSequence("header must end exactly", {
        {"CHOLMOD version 5.0.1: Symbolic Analysis: status: OK.", false},
        {"  Architecture: Linux", false},
    });
    expectSequence(" OK with other spacing is not the end", {
        {"CHOLMOD version 5: Symbolic Analysis: status: OK", true},
        {"  OK ", false},
        {" OK", false},
        {"  nmethods: 1", true},
    });

    Sequence window = {{"CHOLMOD version 5: Symbolic Analysis: status: OK", true}};
    for (int i = 0; i < 31; ++i) {
        window.emplace_back(QStringLiteral("unrelated %1").arg(i), false);
    }
    window.emplace_back("    method 1", true); // the 32nd line after the header
    window.emplace_back("    method 2", false); // the 33rd
    expectSequence("window of 32 lines", window);
}

TEST(SolverDiagnosticFilterTest, ReportsCountIndependently)
{
    // Eigen counts every line reaching its rule; CHOLMOD only lines that
    // reach its own rule, so a line dropped earlier does not use one up.
    SolverDiagnosticFilterState state;
    EXPECT_TRUE(isSolverDiagnosticLine(state, u"CHOLMOD version 5: Symbolic Analysis: status: OK"));
    EXPECT_TRUE(isSolverDiagnosticLine(state, u"eigensparse.cc:1 Symbolic Analysis"));
    EXPECT_EQ(state.eigenLinesRemaining, 7);
    EXPECT_EQ(state.cholmodLinesRemaining, 32);
    EXPECT_TRUE(isSolverDiagnosticLine(state, u"  L:        12Mb"));
    EXPECT_EQ(state.eigenLinesRemaining, 6);
    EXPECT_EQ(state.cholmodLinesRemaining, 32);
    EXPECT_TRUE(isSolverDiagnosticLine(state, u"  maxrank: 8"));
    EXPECT_EQ(state.eigenLinesRemaining, 5);
    EXPECT_EQ(state.cholmodLinesRemaining, 31);
    EXPECT_TRUE(isSolverDiagnosticLine(state, u"  TOTAL:    40Mb"));
    EXPECT_EQ(state.eigenLinesRemaining, 0);
    EXPECT_TRUE(isSolverDiagnosticLine(state, u"  OK"));
    EXPECT_EQ(state.cholmodLinesRemaining, 0);
}

} // namespace
