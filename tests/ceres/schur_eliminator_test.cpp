// The Schur eliminator compiled into Ceres: the reduced system and the back
// substitution against a dense oracle, the set-up of chunks and buffers, the
// worker-private right-hand sides and hot Schur workspaces with their
// switches, lines and failures, the factory and the fatal checks.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "block_sparse_schur_fixture.h"
#include "ceres/block_random_access_dense_matrix.h"
#include "ceres/block_random_access_diagonal_matrix.h"
#include "ceres/block_random_access_sparse_matrix.h"
#include "ceres/block_sparse_matrix.h"
#include "ceres/context_impl.h"
#include "ceres/internal/config.h"
#include "ceres/linear_solver.h"
#include "ceres/schur_eliminator.h"
#include "glog/logging.h"

namespace kestrivan::tests::ceres_schur {
namespace {

using ceres::internal::BlockRandomAccessDenseMatrix;
using ceres::internal::BlockRandomAccessSparseMatrix;
using ceres::internal::BlockSparseMatrixData;
using ceres::internal::ContextImpl;
using ceres::internal::LinearSolver;
using ceres::internal::SchurEliminator;
using ceres::internal::SchurEliminatorBase;

constexpr int kDyn = Eigen::Dynamic;

Eigen::VectorXd seededVector(int n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Eigen::VectorXd v(n);
    for (int i = 0; i < n; ++i) {
        v(i) = unit(rng);
    }
    return v;
}

// Column blocks 0-2 eliminated (size 3), retained blocks 3-5 of sizes 6, 6
// and 3. Chunk 0 has a row with only its eliminated block; every chunk has
// two rows at least, so E'E has full rank without D; two rows without an
// eliminated block at the end.
BlockSparseProblem mixedProblem(std::uint32_t seed) {
    return makeBlockSparseProblem({3, 3, 3, 6, 6, 3}, 3,
                                  {{2, {0, 3}}, {2, {0, 3, 4}}, {2, {0}}, {2, {1, 4, 5}}, {2, {1, 5}},
                                   {2, {2, 3, 5}}, {2, {2, 4}}, {2, {3, 4}}, {2, {5}}},
                                  seed);
}

struct OracleCase {
    const char* name;
    BlockSparseProblem problem;
    EliminatorRun run;
};

std::vector<OracleCase> oracleCases() {
    std::vector<OracleCase> cases;
    cases.push_back({"mixed rows with D", mixedProblem(1), {1, true, true}});
    cases.push_back({"mixed rows without D", mixedProblem(2), {1, false, true}});
    // Every row holds an eliminated block: the last chunk ends at the last
    // row, and every chunk is a single row.
    cases.push_back({"only chunks of one row",
                     makeBlockSparseProblem({3, 3, 3, 6, 4}, 3, {{2, {0, 3, 4}}, {2, {1, 4}}, {2, {2, 3}}}, 3),
                     {1, true, true}});
    // Eliminated block 0 is seen by one row of two: E'E has rank 2 and is
    // pseudo-inverted.
    cases.push_back({"rank-deficient E'E",
                     makeBlockSparseProblem({3, 3, 6, 6}, 2, {{2, {0, 2, 3}}, {2, {1, 2}}, {2, {1, 3}}, {2, {2}}}, 4),
                     {1, false, false}});
    // Row sizes 1 to 4, eliminated sizes 2 and 4, retained sizes 1, 5, 2.
    cases.push_back({"varying block sizes",
                     makeBlockSparseProblem({2, 4, 2, 1, 5, 2}, 3,
                                            {{1, {0, 3}}, {3, {0, 4, 5}}, {4, {1, 3, 5}}, {2, {1}}, {2, {2, 4}},
                                             {3, {3, 5}}},
                                            5),
                     {1, true, true}});
    // Fixed sizes (2, 3, 6): the factory's (2, 3, 6) instance when the build
    // carries the specialisations.
    cases.push_back({"fixed sizes 2 3 6",
                     makeBlockSparseProblem({3, 3, 3, 6, 6, 6}, 3,
                                            {{2, {0, 3, 4}}, {2, {0, 5}}, {2, {1, 4}}, {2, {1, 3, 5}}, {2, {2, 5}},
                                             {2, {3, 4}}},
                                            6),
                     {1, true, true, 2, 3, 6}});
    cases.push_back({"shared intrinsics, 8 threads", makeSharedIntrinsicsProblem(150, 6, 7), {8, true, true}});
    cases.push_back({"shared intrinsics, 8 threads, sizes 2 3 -1", makeSharedIntrinsicsProblem(150, 6, 8),
                     {8, true, true, 2, 3, kDyn}});
    return cases;
}

TEST(SchurEliminatorCore, ReducedSystemAndBackSubstitutionMatchTheDenseOracle) {
    for (const OracleCase& c : oracleCases()) {
        SCOPED_TRACE(c.name);
        const Eigen::VectorXd z = seededVector(c.problem.retainedDim(), 11);
        testing::internal::CaptureStderr();
        const SchurResult actual = runEliminator(c.problem, c.run, z);
        testing::internal::GetCapturedStderr();
        const SchurResult expected = denseSchurOracle(c.problem, c.run.use_d, c.run.full_rank, z);
        EXPECT_LT(relativeDifference(actual.s, expected.s), 1e-10);
        EXPECT_LT(relativeDifference(actual.rhs, expected.rhs), 1e-10);
        EXPECT_LT(relativeDifference(actual.y, expected.y), 1e-10);
    }
}

TEST(SchurEliminatorCore, OneThreadIsReproducibleBitForBitAndEightThreadsAgree) {
    const BlockSparseProblem problem = makeSharedIntrinsicsProblem(200, 5, 21);
    const Eigen::VectorXd z = seededVector(problem.retainedDim(), 12);
    testing::internal::CaptureStderr();
    const SchurResult first = runEliminator(problem, {1}, z);
    const SchurResult second = runEliminator(problem, {1}, z);
    const SchurResult eight = runEliminator(problem, {8}, z);
    SchurResult eight_shared;
    {
        ScopedEnv rhs("KESTRIVAN_CERES_PRIVATE_RHS", "0");
        ScopedEnv hot("KESTRIVAN_CERES_PRIVATE_HOT_LHS", "0");
        eight_shared = runEliminator(problem, {8}, z);
    }
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(first.s.size(), second.s.size());
    EXPECT_EQ(0, std::memcmp(first.s.data(), second.s.data(), sizeof(double) * first.s.size()));
    EXPECT_EQ(0, std::memcmp(first.rhs.data(), second.rhs.data(), sizeof(double) * first.rhs.size()));
    EXPECT_EQ(0, std::memcmp(first.y.data(), second.y.data(), sizeof(double) * first.y.size()));
    for (const SchurResult* other : std::vector<const SchurResult*>{&eight, &eight_shared}) {
        EXPECT_LT(relativeDifference(other->s, first.s), 1e-12);
        EXPECT_LT(relativeDifference(other->rhs, first.rhs), 1e-12);
        EXPECT_LT(relativeDifference(other->y, first.y), 1e-12);
    }
}

// Runs Init and Eliminate with the given reduced matrix; returns the
// eliminator for further calls.
struct Session {
    ContextImpl context;
    std::unique_ptr<SchurEliminatorBase> eliminator;

    explicit Session(int threads) {
        context.EnsureMinimumThreads(threads);
        LinearSolver::Options options;
        options.num_threads = threads;
        options.context = &context;
        eliminator = SchurEliminatorBase::Create(options);
    }
    SchurEliminator<kDyn, kDyn, kDyn>& general() {
        return dynamic_cast<SchurEliminator<kDyn, kDyn, kDyn>&>(*eliminator);
    }
};

TEST(SchurEliminatorCore, CellsTheReducedMatrixDoesNotHoldAreDropped) {
    const BlockSparseProblem problem = mixedProblem(31);
    const std::vector<int> sizes = problem.retainedSizes();
    const Eigen::VectorXd z = Eigen::VectorXd::Zero(problem.retainedDim());
    const SchurResult expected = denseSchurOracle(problem, true, true, z);
    // Only the diagonal cells and the pair (0, 2).
    BlockRandomAccessSparseMatrix lhs(sizes, {{0, 0}, {1, 1}, {2, 2}, {0, 2}});
    std::vector<double> rhs(static_cast<std::size_t>(lhs.num_rows()));
    for (const int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        Session session(threads);
        testing::internal::CaptureStderr();
        session.eliminator->Init(problem.num_eliminate_blocks, true, &problem.bs);
        session.eliminator->Eliminate(BlockSparseMatrixData(&problem.bs, problem.values.data()), problem.b.data(),
                                      problem.d.data(), &lhs, rhs.data());
        testing::internal::GetCapturedStderr();
        const int offsets[] = {0, 6, 12};
        for (const auto& [r, c] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 2}, {0, 2}}) {
            int row, col, row_stride, col_stride;
            ceres::internal::CellInfo* cell = lhs.GetCell(r, c, &row, &col, &row_stride, &col_stride);
            ASSERT_NE(cell, nullptr);
            const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> values(
                cell->values, row_stride, col_stride);
            const Eigen::MatrixXd block = values.block(row, col, sizes[r], sizes[c]);
            EXPECT_LT(relativeDifference(block, expected.s.block(offsets[r], offsets[c], sizes[r], sizes[c])), 1e-10);
        }
        EXPECT_LT(relativeDifference(Eigen::Map<const Eigen::VectorXd>(rhs.data(), lhs.num_rows()), expected.rhs),
                  1e-10);
    }
}

TEST(SchurEliminatorCore, WithoutRightHandSideOnlyTheMatrixIsFilled) {
    // The Schur-Jacobi preconditioner's call: no b, no rhs.
    const BlockSparseProblem problem = makeSharedIntrinsicsProblem(150, 4, 41);
    const Eigen::VectorXd z = Eigen::VectorXd::Zero(problem.retainedDim());
    const SchurResult expected = denseSchurOracle(problem, true, true, z);
    for (const int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        Session session(threads);
        BlockRandomAccessDenseMatrix lhs(problem.retainedSizes());
        testing::internal::CaptureStderr();
        session.eliminator->Init(problem.num_eliminate_blocks, true, &problem.bs);
        session.eliminator->Eliminate(BlockSparseMatrixData(&problem.bs, problem.values.data()), nullptr,
                                      problem.d.data(), &lhs, nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("[ceres-private-rhs] preallocate"), std::string::npos);
        const int n = lhs.num_rows();
        const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> values(
            lhs.values(), n, n);
        EXPECT_LT(relativeDifference(upperBlockTriangle(values, problem.retainedSizes()), expected.s), 1e-10);
        EXPECT_EQ(session.general().private_rhs_size(), 0u);
    }
}

TEST(SchurEliminatorInit, ChunksBufferLayoutAndRowLayout) {
    // Eliminated block 0 (size 2): its first row touches retained blocks 5
    // (size 3) and 7 (size 2), its second 7 and 9 (size 4).
    BlockSparseProblem a = makeBlockSparseProblem({2, 2, 2, 2, 2, 3, 6, 2, 6, 4}, 5,
                                                  {{2, {0, 5, 7}}, {2, {0, 7, 9}}, {2, {1, 6}}, {2, {6, 8}}}, 1);
    Session session(1);
    testing::internal::CaptureStderr();
    session.eliminator->Init(5, true, &a.bs);
    testing::internal::GetCapturedStderr();
    auto& general = session.general();
    ASSERT_EQ(general.chunks().size(), 2u);
    EXPECT_EQ(general.chunks()[0].start, 0);
    EXPECT_EQ(general.chunks()[0].size, 2);
    EXPECT_EQ(general.chunks()[0].buffer_layout, (std::map<int, int>{{5, 0}, {7, 6}, {9, 10}}));
    EXPECT_EQ(general.chunks()[1].start, 2);
    EXPECT_EQ(general.chunks()[1].size, 1);
    EXPECT_GE(general.buffer_size(), 18);
    EXPECT_EQ(general.uneliminated_row_begins(), 3);
    EXPECT_EQ(general.lhs_row_layout(), (std::vector<int>{0, 3, 9, 11, 17}));

    // Eliminated block of size 3; retained ids 12 (size 9) and 9 (size 6)
    // in the order 12, 9, 12: offsets 0 and 27, 45 doubles.
    BlockSparseProblem b =
        makeBlockSparseProblem({3, 3, 3, 3, 3, 3, 3, 3, 3, 6, 6, 6, 9}, 9, {{2, {0, 12}}, {2, {0, 9, 12}}}, 2);
    testing::internal::CaptureStderr();
    session.eliminator->Init(9, true, &b.bs);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(general.chunks()[0].buffer_layout, (std::map<int, int>{{12, 0}, {9, 27}}));
    EXPECT_EQ(general.buffer_size(), 45);
    EXPECT_EQ(general.uneliminated_row_begins(), 2);
    EXPECT_EQ(general.lhs_row_layout(), (std::vector<int>{0, 6, 12, 18}));
}

TEST(SchurEliminatorInit, NoChunkMeansEveryRowIsHandledAfterTheLoop) {
    // The first row block holds no eliminated block: the set-up yields no
    // chunk, and the rows still give F'F and F'b.
    const BlockSparseProblem problem = makeBlockSparseProblem({3, 6, 4}, 1, {{2, {1, 2}}, {2, {2}}}, 3);
    const Eigen::VectorXd z = Eigen::VectorXd::Zero(problem.retainedDim());
    testing::internal::CaptureStderr();
    const SchurResult actual = runEliminator(problem, {1, true, true}, z);
    testing::internal::GetCapturedStderr();
    const SchurResult expected = denseSchurOracle(problem, true, true, z);
    EXPECT_LT(relativeDifference(actual.s, expected.s), 1e-12);
    EXPECT_LT(relativeDifference(actual.rhs, expected.rhs), 1e-12);
}

TEST(SchurEliminatorInit, HotThresholdAndHotBlocks) {
    EXPECT_EQ(ceres::internal::HotSchurRowThreshold(0), 256u);
    EXPECT_EQ(ceres::internal::HotSchurRowThreshold(100), 256u);
    EXPECT_EQ(ceres::internal::HotSchurRowThreshold(2560), 256u);
    EXPECT_EQ(ceres::internal::HotSchurRowThreshold(2561), 257u);
    EXPECT_EQ(ceres::internal::HotSchurRowThreshold(30000), 3000u);

    // 300 row blocks (T = 256): retained block 0 is touched by 256 of them,
    // block 1 by 255.
    std::vector<RowSpec> rows;
    for (int i = 0; i < 300; ++i) {
        std::vector<int> cols{i};
        if (i < 256) {
            cols.push_back(300);
        }
        if (i < 255) {
            cols.push_back(301);
        }
        rows.push_back({2, cols});
    }
    std::vector<int> col_sizes(300, 3);
    col_sizes.push_back(6);
    col_sizes.push_back(6);
    const BlockSparseProblem problem = makeBlockSparseProblem(col_sizes, 300, rows, 4);
    Session session(8);
    testing::internal::CaptureStderr();
    session.eliminator->Init(300, true, &problem.bs);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(session.general().hot_retained_slots(), (std::vector<int32_t>{0}));
    EXPECT_NE(log.find("[ceres-hot-schur] retained_slot=0 size=6 rows=256 threshold=256\n"), std::string::npos);
    EXPECT_EQ(log.find("retained_slot=1"), std::string::npos);
    EXPECT_NE(log.find("[ceres-hot-schur] flag=1 seed=2391 threads=8 retained_blocks=2 hot_blocks=1 "
                       "row_threshold=256 min_rows=256 row_fraction=0.1 rhs_policy=private_when_present "
                       "serial_mode=original_arithmetic production_default=1\n"),
              std::string::npos);
}

// Init and two Eliminate calls on the shared-intrinsics problem; returns the
// standard error of each step.
struct PrivateRun {
    std::string init_log;
    std::string first_log;
    std::string second_log;
};

PrivateRun runPrivateSession(Session& session, const BlockSparseProblem& problem, bool with_rhs) {
    PrivateRun run;
    BlockRandomAccessDenseMatrix lhs(problem.retainedSizes());
    std::vector<double> rhs(static_cast<std::size_t>(lhs.num_rows()));
    const BlockSparseMatrixData a(&problem.bs, problem.values.data());
    testing::internal::CaptureStderr();
    session.eliminator->Init(problem.num_eliminate_blocks, true, &problem.bs);
    run.init_log = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    session.eliminator->Eliminate(a, problem.b.data(), problem.d.data(), &lhs, with_rhs ? rhs.data() : nullptr);
    run.first_log = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    session.eliminator->Eliminate(a, problem.b.data(), problem.d.data(), &lhs, with_rhs ? rhs.data() : nullptr);
    run.second_log = testing::internal::GetCapturedStderr();
    return run;
}

TEST(SchurEliminatorPrivate, SwitchesDecideTheWorkspacesAndTheirLines) {
    const BlockSparseProblem problem = makeSharedIntrinsicsProblem(150, 6, 51);
    // 450 to 600 observation rows and 6 prior rows: T = 256; only the
    // intrinsics block (slot 6, size 3) is touched by every observation.
    struct Case {
        const char* rhs_env;
        const char* hot_env;
        int threads;
        bool with_rhs;
        const char* first_line;
        const char* summary_part;
        bool hot;
        bool private_rhs;
    };
    const Case cases[] = {
        {nullptr, nullptr, 1, true,
         "[ceres-private-rhs] flag=1 threads=1 enabled=0 serial_mode=original_arithmetic seed=2391 "
         "production_default=1\n",
         "flag=1 seed=2391 threads=1 retained_blocks=7 hot_blocks=0 row_threshold=256", false, false},
        {nullptr, nullptr, 8, true,
         "[ceres-private-rhs] flag=1 threads=8 enabled=1 serial_mode=original_arithmetic seed=2391 "
         "production_default=1\n",
         "threads=8 retained_blocks=7 hot_blocks=1 row_threshold=256 min_rows=256 row_fraction=0.1 "
         "rhs_policy=private_when_present",
         true, true},
        {"0", nullptr, 8, true, "[ceres-private-rhs] flag=0 threads=8 enabled=0 ",
         "hot_blocks=1 row_threshold=256 min_rows=256 row_fraction=0.1 rhs_policy=original_shared", true, false},
        {"1", "0", 8, true, "[ceres-private-rhs] flag=1 threads=8 enabled=1 ",
         "[ceres-hot-schur] flag=0 seed=2391 threads=8 retained_blocks=7 hot_blocks=0 row_threshold=256", false,
         true},
        {nullptr, "1", 8, false, "[ceres-private-rhs] flag=1 threads=8 enabled=1 ", "hot_blocks=1", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rhs_env ? c.rhs_env : "unset") + "/" + (c.hot_env ? c.hot_env : "unset") + "/" +
                     std::to_string(c.threads) + (c.with_rhs ? "" : " no rhs"));
        ScopedEnv rhs_env("KESTRIVAN_CERES_PRIVATE_RHS", c.rhs_env);
        ScopedEnv hot_env("KESTRIVAN_CERES_PRIVATE_HOT_LHS", c.hot_env);
        Session session(c.threads);
        const PrivateRun run = runPrivateSession(session, problem, c.with_rhs);
        EXPECT_EQ(run.init_log.rfind(c.first_line, 0), 0u) << run.init_log;
        EXPECT_NE(run.init_log.find(c.summary_part), std::string::npos) << run.init_log;
        EXPECT_EQ(run.init_log.find("retained_slot=6 size=3 ") != std::string::npos, c.hot) << run.init_log;
        EXPECT_EQ(run.first_log.find("[ceres-hot-schur] preallocate cells=7 scalars_per_worker=") != std::string::npos,
                  c.hot)
            << run.first_log;
        EXPECT_EQ(run.first_log.find("[ceres-private-rhs] preallocate rows=39 workers=8 bytes=2496 "
                                     "later_iterations_reuse=1\n") != std::string::npos,
                  c.private_rhs)
            << run.first_log;
        // Later calls reuse the workspaces.
        EXPECT_EQ(run.second_log.find("preallocate"), std::string::npos) << run.second_log;
        EXPECT_EQ(session.general().num_hot_schur_workers(), c.hot ? 8u : 0u);
        EXPECT_EQ(session.general().private_rhs_size(), c.private_rhs ? 8u * 39u : 0u);

        // Init again starts from scratch and allocates again.
        const PrivateRun again = runPrivateSession(session, problem, c.with_rhs);
        EXPECT_EQ(again.first_log, run.first_log);
    }
}

TEST(SchurEliminatorPrivate, HotWorkspacesGiveTheSharedResultAtEightThreads) {
    const BlockSparseProblem problem = makeSharedIntrinsicsProblem(300, 8, 61);
    const Eigen::VectorXd z = seededVector(problem.retainedDim(), 13);
    const SchurResult expected = denseSchurOracle(problem, true, true, z);
    testing::internal::CaptureStderr();
    const SchurResult serial = runEliminator(problem, {1}, z);
    Session session(8);
    BlockRandomAccessDenseMatrix lhs(problem.retainedSizes());
    const int n = lhs.num_rows();
    std::vector<double> rhs(static_cast<std::size_t>(n));
    session.eliminator->Init(problem.num_eliminate_blocks, true, &problem.bs);
    // Three eliminations: no sum may carry over from one to the next.
    for (int call = 0; call < 3; ++call) {
        session.eliminator->Eliminate(BlockSparseMatrixData(&problem.bs, problem.values.data()), problem.b.data(),
                                      problem.d.data(), &lhs, rhs.data());
    }
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(session.general().hot_retained_slots(), (std::vector<int32_t>{8}));
    const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> values(
        lhs.values(), n, n);
    const Eigen::MatrixXd s = upperBlockTriangle(values, problem.retainedSizes());
    EXPECT_LT(relativeDifference(s, serial.s), 1e-12);
    EXPECT_LT(relativeDifference(Eigen::Map<const Eigen::VectorXd>(rhs.data(), n), serial.rhs), 1e-12);
    EXPECT_LT(relativeDifference(s, expected.s), 1e-10);
}

TEST(SchurEliminatorPrivate, EnvironmentValuesOtherThanZeroOrOneAreRefused) {
    const BlockSparseProblem problem = makeSharedIntrinsicsProblem(20, 3, 71);
    for (const char* name : {"KESTRIVAN_CERES_PRIVATE_RHS", "KESTRIVAN_CERES_PRIVATE_HOT_LHS"}) {
        for (const char* value : {"", "01", "yes", "true", " 1", "1 "}) {
            SCOPED_TRACE(std::string(name) + "='" + value + "'");
            ScopedEnv env(name, value);
            Session session(8);
            testing::internal::CaptureStderr();
            try {
                session.eliminator->Init(problem.num_eliminate_blocks, true, &problem.bs);
                testing::internal::GetCapturedStderr();
                ADD_FAILURE() << "Init accepted the value";
            } catch (const std::invalid_argument& error) {
                testing::internal::GetCapturedStderr();
                EXPECT_EQ(std::string(error.what()), std::string(name) + " must be 0 or 1");
            }
        }
    }
}

TEST(SchurEliminatorPrivate, ChangedReducedMatricesAreRefused) {
    const BlockSparseProblem problem = makeSharedIntrinsicsProblem(150, 6, 81);
    const std::vector<int> sizes = problem.retainedSizes();
    const BlockSparseMatrixData a(&problem.bs, problem.values.data());
    std::vector<double> rhs(64);
    BlockRandomAccessDenseMatrix lhs(sizes);
    std::vector<int> larger_sizes = sizes;
    larger_sizes.push_back(2);
    BlockRandomAccessDenseMatrix larger(larger_sizes);
    // Same dimension, but without the cells of the intrinsics block (slot 6)
    // with the cameras.
    std::set<std::pair<int, int>> pairs;
    for (int i = 0; i < 7; ++i) {
        pairs.insert({i, i});
    }
    BlockRandomAccessSparseMatrix sparse(sizes, pairs);
    struct Case {
        const char* hot_env;
        ceres::internal::BlockRandomAccessMatrix* second;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, &larger, "private Schur base dimensions changed"},
        {nullptr, &sparse, "private Schur destination cell changed or is out of bounds"},
        {"0", &larger, "diagnostic private RHS topology changed without Init"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ScopedEnv hot_env("KESTRIVAN_CERES_PRIVATE_HOT_LHS", c.hot_env);
        Session session(8);
        testing::internal::CaptureStderr();
        session.eliminator->Init(problem.num_eliminate_blocks, true, &problem.bs);
        session.eliminator->Eliminate(a, problem.b.data(), problem.d.data(), &lhs, rhs.data());
        try {
            session.eliminator->Eliminate(a, problem.b.data(), problem.d.data(), c.second, rhs.data());
            ADD_FAILURE() << "Eliminate accepted the changed matrix";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        testing::internal::GetCapturedStderr();
    }
}

TEST(SchurEliminatorPrivate, AWorkerRequestTheLookupCannotPlaceFailsTheElimination) {
    // Corrupt one table entry after the first elimination: every worker that
    // asks for that pair sets the flag, and Eliminate reports it after the
    // loop instead of returning a matrix without those contributions.
    const BlockSparseProblem problem = makeSharedIntrinsicsProblem(150, 6, 91);
    const BlockSparseMatrixData a(&problem.bs, problem.values.data());
    BlockRandomAccessDenseMatrix lhs(problem.retainedSizes());
    std::vector<double> rhs(static_cast<std::size_t>(lhs.num_rows()));
    Session session(8);
    testing::internal::CaptureStderr();
    session.eliminator->Init(problem.num_eliminate_blocks, true, &problem.bs);
    session.eliminator->Eliminate(a, problem.b.data(), problem.d.data(), &lhs, rhs.data());
    testing::internal::GetCapturedStderr();
    auto* lookup = const_cast<ceres::internal::PrivateSchurCellLookup*>(session.general().private_cell_lookup());
    ASSERT_NE(lookup, nullptr);
    EXPECT_FALSE(lookup->invariant_failed_.load());
    // Hot slot 6 is the only hot block: its pair with slot 0 is entry 0 * 7 + 0.
    ASSERT_GE(lookup->cell_table_.at(0), 0);
    lookup->cell_table_[0] = -2;
    try {
        session.eliminator->Eliminate(a, problem.b.data(), problem.d.data(), &lhs, rhs.data());
        ADD_FAILURE() << "Eliminate returned a matrix with dropped contributions";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "diagnostic hot Schur worker lookup invariant failed");
    }
}

TEST(SchurEliminatorPrivate, MemoryCaps) {
    using ceres::internal::HotSchurWorkspaceCapFailure;
    using ceres::internal::PrivateRhsCapFailure;
    EXPECT_EQ(PrivateRhsCapFailure(2796202, 3), nullptr);
    EXPECT_STREQ(PrivateRhsCapFailure(2796203, 3), "diagnostic private RHS exceeds 64 MiB scope");
    EXPECT_EQ(PrivateRhsCapFailure(1048576, 8), nullptr);
    EXPECT_STREQ(PrivateRhsCapFailure(1048577, 8), "diagnostic private RHS exceeds 64 MiB scope");

    // 8 workers: 33,554,432 bytes per worker pass, 33,554,440 do not.
    EXPECT_EQ(HotSchurWorkspaceCapFailure(4194304, 0, 8), nullptr);
    EXPECT_STREQ(HotSchurWorkspaceCapFailure(4194305, 0, 8), "diagnostic hot Schur workers exceed 256 MiB scope");
    EXPECT_EQ(HotSchurWorkspaceCapFailure(33554432, 0, 1), nullptr);
    EXPECT_STREQ(HotSchurWorkspaceCapFailure(33554433, 0, 1), "diagnostic hot Schur workspace exceeds 256 MiB scope");
    EXPECT_STREQ(HotSchurWorkspaceCapFailure(0, 5592406, 1), "diagnostic hot Schur workspace exceeds 256 MiB scope");
    EXPECT_STREQ(HotSchurWorkspaceCapFailure(0, 5592405, 2), "diagnostic hot Schur workers exceed 256 MiB scope");
}

TEST(SchurEliminatorFactory, PicksTheInstanceByBlockSizes) {
    ContextImpl context;
    struct Case {
        int row, e, f;
        const std::type_info& instance;
    };
#ifndef CERES_RESTRICT_SCHUR_SPECIALIZATION
    const Case cases[] = {
        {2, 2, 2, typeid(SchurEliminator<2, 2, 2>)},
        {2, 2, 3, typeid(SchurEliminator<2, 2, 3>)},
        {2, 2, 7, typeid(SchurEliminator<2, 2, kDyn>)},
        {2, 3, 6, typeid(SchurEliminator<2, 3, 6>)},
        {2, 3, 9, typeid(SchurEliminator<2, 3, 9>)},
        {2, 3, kDyn, typeid(SchurEliminator<2, 3, kDyn>)},
        {2, 4, 8, typeid(SchurEliminator<2, 4, 8>)},
        {2, 4, 5, typeid(SchurEliminator<2, 4, kDyn>)},
        {2, 7, 3, typeid(SchurEliminator<2, kDyn, kDyn>)},
        {3, 3, 3, typeid(SchurEliminator<3, 3, 3>)},
        {4, 4, 2, typeid(SchurEliminator<4, 4, 2>)},
        {4, 4, 9, typeid(SchurEliminator<4, 4, kDyn>)},
        {3, 3, 4, typeid(SchurEliminator<kDyn, kDyn, kDyn>)},
        {4, 2, 2, typeid(SchurEliminator<kDyn, kDyn, kDyn>)},
        {1, 1, 1, typeid(SchurEliminator<kDyn, kDyn, kDyn>)},
        {kDyn, kDyn, kDyn, typeid(SchurEliminator<kDyn, kDyn, kDyn>)},
    };
#else
    // A build without the specialisations has only the general instance.
    const Case cases[] = {
        {2, 2, 2, typeid(SchurEliminator<kDyn, kDyn, kDyn>)},
        {2, 3, 6, typeid(SchurEliminator<kDyn, kDyn, kDyn>)},
        {kDyn, kDyn, kDyn, typeid(SchurEliminator<kDyn, kDyn, kDyn>)},
    };
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.e) + "," + std::to_string(c.f));
        LinearSolver::Options options;
        options.context = &context;
        options.row_block_size = c.row;
        options.e_block_size = c.e;
        options.f_block_size = c.f;
        const std::unique_ptr<SchurEliminatorBase> eliminator = SchurEliminatorBase::Create(options);
        ASSERT_NE(eliminator, nullptr);
        EXPECT_TRUE(typeid(*eliminator) == c.instance) << typeid(*eliminator).name();
    }
}

TEST(SchurEliminatorFactory, LogsWhenItFallsBackToTheGeneralInstance) {
    ContextImpl context;
    const auto creationLog = [&context](int row, int e, int f) {
        LinearSolver::Options options;
        options.context = &context;
        options.row_block_size = row;
        options.e_block_size = e;
        options.f_block_size = f;
        testing::internal::CaptureStderr();
        SchurEliminatorBase::Create(options);
        return testing::internal::GetCapturedStderr();
    };
    const int verbosity = FLAGS_v;
    FLAGS_v = 1;
    const std::string fallback = creationLog(3, 3, 4);
    const std::string dynamic = creationLog(kDyn, kDyn, kDyn);
    const std::string matched = creationLog(2, 3, 6);
    FLAGS_v = verbosity;
    EXPECT_NE(fallback.find("Template specializations not found for <3,3,4>"), std::string::npos) << fallback;
    EXPECT_NE(dynamic.find("Template specializations not found for <-1,-1,-1>"), std::string::npos) << dynamic;
#ifndef CERES_RESTRICT_SCHUR_SPECIALIZATION
    EXPECT_EQ(matched.find("Template specializations not found"), std::string::npos) << matched;
#endif
}

TEST(SchurEliminatorOneFBlock, MatchesTheDenseOracle) {
    // Ceres's own choice for (2, 3, 6) with a single retained block.
    const BlockSparseProblem problem = makeBlockSparseProblem(
        {3, 3, 3, 6}, 3, {{2, {0, 3}}, {2, {0, 3}}, {2, {1}}, {2, {1, 3}}, {2, {2, 3}}, {2, {2}}, {2, {3}}}, 101);
    const Eigen::VectorXd z = seededVector(6, 14);
    for (const bool use_d : {true, false}) {
        SCOPED_TRACE(use_d);
        ceres::internal::SchurEliminatorForOneFBlock<2, 3, 6> eliminator;
        eliminator.Init(3, true, &problem.bs);
        BlockRandomAccessDenseMatrix lhs({6});
        std::vector<double> rhs(6);
        const BlockSparseMatrixData a(&problem.bs, problem.values.data());
        const double* d = use_d ? problem.d.data() : nullptr;
        eliminator.Eliminate(a, problem.b.data(), d, &lhs, rhs.data());
        std::vector<double> y(static_cast<std::size_t>(problem.numCols()), 0.0);
        eliminator.BackSubstitute(a, problem.b.data(), d, z.data(), y.data());
        const SchurResult expected = denseSchurOracle(problem, use_d, true, z);
        const Eigen::Map<const Eigen::Matrix<double, 6, 6, Eigen::RowMajor>> s(lhs.values());
        EXPECT_LT(relativeDifference(s, expected.s), 1e-10);
        EXPECT_LT(relativeDifference(Eigen::Map<const Eigen::VectorXd>(rhs.data(), 6), expected.rhs), 1e-10);
        EXPECT_LT(relativeDifference(Eigen::Map<const Eigen::VectorXd>(y.data(), 9), expected.y), 1e-10);
    }
}

TEST(SchurEliminatorDeathTest, BrokenPreconditionsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const BlockSparseProblem problem = mixedProblem(111);
    // The structure changed since Init: row 1 touches retained block 5
    // instead of 4, which chunk 0 does not know.
    BlockSparseProblem changed = problem;
    changed.bs.rows[1].cells[2].block_id = 5;
    EXPECT_DEATH(
        {
            LinearSolver::Options options;
            SchurEliminatorBase::Create(options);
        },
        "Check failed: context_ != nullptr ");
    EXPECT_DEATH(
        {
            Session session(1);
            session.eliminator->Init(0, true, &problem.bs);
        },
        "Check failed: num_eliminate_blocks > 0 SchurComplementSolver cannot be initialized with "
        "num_eliminate_blocks = 0.");
    EXPECT_DEATH(
        {
            Session session(1);
            session.eliminator->Init(problem.num_eliminate_blocks, true, &problem.bs);
            BlockRandomAccessDenseMatrix lhs(problem.retainedSizes());
            session.eliminator->Eliminate(BlockSparseMatrixData(&changed.bs, changed.values.data()), nullptr,
                                          nullptr, &lhs, nullptr);
        },
        "Check failed: it != collection.end\\(\\) Map key not found: 5");
}

}  // namespace
}  // namespace kestrivan::tests::ceres_schur
