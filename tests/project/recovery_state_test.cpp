#include "project/project_store/recovery_state.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "durable_test_support.h"
#include "project/project_fs/durable_write_faults.h"
#include "project/project_fs/sha256.h"
#include "project/project_store/recovery_roots.h"
#include "recovery_test_support.h"

namespace kestrivan::store {
namespace {

namespace stdfs = std::filesystem;
using fs::testing::readFile;
using fs::testing::ScratchFolder;

// Writes a file, creating its folders.
void plant(const stdfs::path& path, const std::string& text)
{
    stdfs::create_directories(path.parent_path());
    fs::testing::writePlain(path, text);
}
using testing::eventField;
using testing::eventKeys;
using testing::lastEvent;

constexpr const char* kSession = "c0de";
constexpr int kInterrupted = 42;

RecoverySessionState stateOf(RecoverySessionStatus status, const std::string& root = "roots/recovery/r1.xml")
{
    RecoverySessionState state;
    state.sessionId = kSession;
    state.state = status;
    state.latestRecoveryRoot = root;
    state.latestRecoveryUtc = "2024-05-01T10:30:00Z";
    state.baseSavedRoot = "roots/saved/root_0000000000000004.xml";
    state.baseSavedGeneration = 4;
    return state;
}

class RecoveryStateTest : public ::testing::Test {
protected:
    void TearDown() override { fs::setThreadDurableWriteFaultInjector({}); }

    std::optional<RecoverySessionState> load()
    {
        std::error_code ec;
        return loadRecoveryState(files_, kSession, ec);
    }

    ScratchFolder scratch_;
    const stdfs::path files_ = scratch_.path() / "site.files";
    const stdfs::path path_ = files_ / "roots" / "recovery" / "recovery_session_c0de_state.xml";
};

TEST_F(RecoveryStateTest, WriteAndLoadRoundTripThroughTheSessionsFile)
{
    EXPECT_EQ(recoveryStatePath(files_, kSession), path_);
    std::error_code ec = std::make_error_code(std::errc::io_error);
    const RecoverySessionState state = stateOf(RecoverySessionStatus::Unresolved);
    ASSERT_TRUE(writeRecoveryState(files_, state, ec));
    EXPECT_FALSE(ec) << "a successful write clears the code";
    EXPECT_EQ(readFile(path_), format::writeRecoverySessionStateXml(state));

    const std::string start = lastEvent(files_, "recovery.state.write.start");
    EXPECT_EQ(eventKeys(start), (std::vector<std::string>{"session_id", "state", "latest_recovery_root",
                                                          "base_saved_root", "base_saved_generation"}));
    EXPECT_EQ(eventField(start, "base_saved_generation"), "4");
    const std::string success = lastEvent(files_, "recovery.state.write.success");
    EXPECT_EQ(eventKeys(success), (std::vector<std::string>{"session_id", "state", "path", "size_bytes", "sha256"}));
    EXPECT_EQ(eventField(success, "state"), "unresolved");
    const std::string bytes = readFile(path_);
    EXPECT_EQ(eventField(success, "sha256"), fs::Sha256::hash(bytes.data(), bytes.size()));

    ec = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(loadRecoveryState(files_, kSession, ec), state);
    EXPECT_EQ(ec, std::errc::io_error) << "a successful load leaves the code alone";
    const std::string loaded = lastEvent(files_, "recovery.state.load.success");
    EXPECT_EQ(eventKeys(loaded), (std::vector<std::string>{"session_id", "state", "path", "latest_recovery_root",
                                                           "base_saved_generation"}));

    // The commit path overwrites whatever was there.
    ASSERT_TRUE(writeRecoveryState(files_, stateOf(RecoverySessionStatus::Promoted), ec));
    ASSERT_TRUE(writeRecoveryState(files_, stateOf(RecoverySessionStatus::Unresolved, "roots/recovery/r2.xml"), ec));
    EXPECT_EQ(load(), stateOf(RecoverySessionStatus::Unresolved, "roots/recovery/r2.xml"));
}

TEST_F(RecoveryStateTest, LoadFailuresAndTheIdInsideTheDocument)
{
    std::error_code ec;
    EXPECT_FALSE(loadRecoveryState(files_, kSession, ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    std::string fail = lastEvent(files_, "recovery.state.load.fail");
    EXPECT_EQ(eventField(fail, "level"), "warn");
    EXPECT_EQ(eventField(fail, "reason"), "open_failed");
    EXPECT_EQ(eventKeys(fail), (std::vector<std::string>{"session_id", "reason", "path", "error"}));

    plant(path_, "<RecoverySessionState fileType=\"quendril.recovery.session.state\" formatVersion=\"2\" "
                      "sessionId=\"c0de\" />");
    ec.clear();
    EXPECT_FALSE(loadRecoveryState(files_, kSession, ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    fail = lastEvent(files_, "recovery.state.load.fail");
    EXPECT_EQ(eventField(fail, "level"), "error");
    EXPECT_EQ(eventField(fail, "reason"), "parse_failed");

    // Another session's id inside loads all the same.
    RecoverySessionState other = stateOf(RecoverySessionStatus::Accepted);
    other.sessionId = "beef";
    plant(path_, format::writeRecoverySessionStateXml(other));
    EXPECT_EQ(load(), other);
}

// Every source state against every transition, as the state table has it.
TEST_F(RecoveryStateTest, TransitionsFollowTheStateTable)
{
    enum class Op { Accept, Promote, Discard };
    enum Source { Absent, Unparsable, Unresolved, Accepted, Promoted, Discarded, UnknownText };
    struct Case {
        Source source;
        Op op;
        bool result;
        std::errc error;   // {} when the caller's code stays clear
        int after;         // the state on disk afterwards; -1 when the file is unchanged
        const char* event; // closing event
        const char* reason;
    };
    constexpr std::errc kNone{};
    constexpr std::errc kMissing = std::errc::no_such_file_or_directory;
    constexpr std::errc kInvalid = std::errc::invalid_argument;
    const char* const success = "recovery.state.transition.success";
    const char* const failure = "recovery.state.transition.fail";
    const char* const noop = "recovery.state.transition.noop";
    const Case cases[] = {
        {Absent, Op::Accept, false, kMissing, -1, failure, "load_state"},
        {Absent, Op::Promote, false, kMissing, -1, failure, "load_state"},
        {Absent, Op::Discard, true, kNone, -1, noop, "state_missing"},
        {Unparsable, Op::Accept, false, kInvalid, -1, failure, "load_state"},
        {Unparsable, Op::Promote, false, kInvalid, -1, failure, "load_state"},
        {Unparsable, Op::Discard, true, kNone, -1, noop, "state_missing"},
        {Unresolved, Op::Accept, true, kNone, 1, success, nullptr},
        {Unresolved, Op::Promote, true, kNone, 2, success, nullptr},
        {Unresolved, Op::Discard, true, kNone, 3, success, nullptr},
        {Accepted, Op::Accept, false, kInvalid, -1, failure, "invalid_source_state"},
        {Accepted, Op::Promote, true, kNone, 2, success, nullptr},
        {Accepted, Op::Discard, true, kNone, 3, success, nullptr},
        {Promoted, Op::Accept, false, kInvalid, -1, failure, "invalid_source_state"},
        {Promoted, Op::Promote, false, kInvalid, -1, failure, "invalid_source_state"},
        {Promoted, Op::Discard, true, kNone, 3, success, nullptr},
        {Discarded, Op::Accept, false, kInvalid, -1, failure, "invalid_source_state"},
        {Discarded, Op::Promote, false, kInvalid, -1, failure, "invalid_source_state"},
        {Discarded, Op::Discard, true, kNone, 3, success, nullptr},
        {UnknownText, Op::Accept, true, kNone, 1, success, nullptr},
    };
    const char* const sourceTexts[] = {"", "", "unresolved", "accepted", "promoted", "discarded", "unresolved"};
    const char* const opNames[] = {"accept", "promote", "discard"};
    const char* const targets[] = {"accepted", "promoted", "discarded"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(opNames[static_cast<int>(c.op)]) + " from source " + std::to_string(c.source));
        stdfs::remove_all(files_);
        std::string before;
        if (c.source == Unparsable) {
            before = "<RecoverySessionState fileType=\"other\" />";
        } else if (c.source == UnknownText) {
            before = format::writeRecoverySessionStateXml(stateOf(RecoverySessionStatus::Unresolved));
            const std::size_t at = before.find("\"unresolved\"");
            before.replace(at, 12, "\"Unresolved\"");
        } else if (c.source != Absent) {
            before = format::writeRecoverySessionStateXml(
                stateOf(static_cast<RecoverySessionStatus>(c.source - Unresolved)));
        }
        if (!before.empty()) {
            plant(path_, before);
        }

        std::error_code ec;
        bool result = false;
        switch (c.op) {
        case Op::Accept:
            result = acceptRecoveryState(files_, kSession, ec);
            break;
        case Op::Promote:
            result = promoteRecoveryState(files_, kSession, ec);
            break;
        case Op::Discard:
            result = discardRecoveryStateFile(files_, kSession, ec);
            break;
        }
        EXPECT_EQ(result, c.result);
        if (c.error == kNone) {
            EXPECT_FALSE(ec) << ec.message();
        } else {
            EXPECT_EQ(ec, c.error) << ec.message();
        }
        if (c.after < 0) {
            EXPECT_EQ(stdfs::exists(path_) ? readFile(path_) : std::string(), before) << "the file is not touched";
        } else {
            // Only the state changes; every other field is kept.
            EXPECT_EQ(load(), stateOf(static_cast<RecoverySessionStatus>(c.after)));
        }

        const std::string closing = lastEvent(files_, c.event);
        ASSERT_FALSE(closing.empty());
        EXPECT_EQ(eventField(closing, "transition"), opNames[static_cast<int>(c.op)]);
        if (c.reason != nullptr) {
            EXPECT_EQ(eventField(closing, "reason"), c.reason);
        }
        if (c.reason != nullptr && std::string_view(c.reason) == "invalid_source_state") {
            EXPECT_EQ(eventField(closing, "source_state"), sourceTexts[c.source]);
            EXPECT_EQ(eventKeys(closing),
                      (std::vector<std::string>{"session_id", "transition", "reason", "source_state", "error"}));
        }
        if (c.reason == nullptr) {
            EXPECT_EQ(eventField(closing, "target_state"), targets[static_cast<int>(c.op)]);
            EXPECT_EQ(eventField(closing, "error"), std::error_code().message());
            if (c.op == Op::Accept) {
                EXPECT_EQ(eventKeys(closing),
                          (std::vector<std::string>{"session_id", "transition", "target_state", "error"}));
            } else {
                EXPECT_EQ(eventField(closing, "source_state"), sourceTexts[c.source]);
                EXPECT_EQ(eventKeys(closing), (std::vector<std::string>{"session_id", "transition", "source_state",
                                                                        "target_state", "error"}));
            }
        }
    }
}

TEST_F(RecoveryStateTest, DiscardOfNothingLeavesTheCallersCodeAlone)
{
    std::error_code ec = std::make_error_code(std::errc::io_error);
    EXPECT_TRUE(discardRecoveryStateFile(files_, kSession, ec));
    EXPECT_EQ(ec, std::errc::io_error);
    EXPECT_EQ(eventField(lastEvent(files_, "recovery.state.transition.noop"), "error"),
              std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST_F(RecoveryStateTest, FailedRewriteOfATransitionKeepsTheOldState)
{
    std::error_code ec;
    ASSERT_TRUE(writeRecoveryState(files_, stateOf(RecoverySessionStatus::Unresolved), ec));
    fs::setThreadDurableWriteFaultInjector(
        [](std::string_view step, const stdfs::path&) { return step == "rename" ? EIO : 0; });
    EXPECT_FALSE(acceptRecoveryState(files_, kSession, ec));
    fs::setThreadDurableWriteFaultInjector({});
    EXPECT_EQ(ec, std::errc::io_error);
    EXPECT_EQ(load(), stateOf(RecoverySessionStatus::Unresolved));
    const std::string closing = lastEvent(files_, "recovery.state.transition.fail");
    EXPECT_EQ(eventField(closing, "target_state"), "accepted");
    EXPECT_EQ(eventField(closing, "error"), std::make_error_code(std::errc::io_error).message());
}

TEST_F(RecoveryStateTest, RecoveryFolderThatCannotBeCreatedFailsTheWrite)
{
    stdfs::create_directories(files_);
    plant(files_ / "roots", "a file where the folder belongs");
    std::error_code ec;
    EXPECT_FALSE(writeRecoveryState(files_, stateOf(RecoverySessionStatus::Unresolved), ec));
    EXPECT_TRUE(ec);
    const std::string fail = lastEvent(files_, "recovery.state.write.fail");
    EXPECT_EQ(eventKeys(fail), (std::vector<std::string>{"session_id", "reason", "recovery_dir", "error"}));
    EXPECT_EQ(eventField(fail, "reason"), "create_recovery_dir");
}

// The id names the file: anything but plain hexadecimal is refused, for
// writes, loads and every transition alike.
TEST_F(RecoveryStateTest, SessionIdsOtherThanPlainHexadecimalAreRefused)
{
    for (const std::string id : {"", "../../x", "a b", "0123456789abcdef0123456789"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(recoveryStatePath(files_, id).empty());
        RecoverySessionState state = stateOf(RecoverySessionStatus::Unresolved);
        state.sessionId = id;
        std::error_code ec;
        EXPECT_FALSE(writeRecoveryState(files_, state, ec));
        EXPECT_EQ(ec, std::errc::invalid_argument);
        EXPECT_EQ(eventField(lastEvent(files_, "recovery.state.write.fail"), "reason"), "invalid_session_id");
        ec.clear();
        EXPECT_FALSE(loadRecoveryState(files_, id, ec));
        EXPECT_EQ(ec, std::errc::invalid_argument);
        for (auto* transition : {&acceptRecoveryState, &promoteRecoveryState, &discardRecoveryStateFile}) {
            ec.clear();
            EXPECT_FALSE(transition(files_, id, ec));
            EXPECT_EQ(ec, std::errc::invalid_argument);
        }
        EXPECT_FALSE(stdfs::exists(files_ / "roots"));
        EXPECT_FALSE(stdfs::exists(scratch_.path() / "x_state.xml"));
    }
}

// An interruption at each stage of rewriting the state, once as a failing
// step and once as a process that ends there: the file holds either the
// previous state or the new one, whole, and loads.
TEST_F(RecoveryStateTest, InterruptionAtEachWriteStageLeavesALoadableState)
{
    struct Case {
        const char* step;
        bool committed; // the new text stands under the final name
    };
    const Case cases[] = {
        {"create_dirs", false}, {"open", false},   {"write", false},     {"fsync", false},
        {"close", false},       {"rename", false}, {"fsync_dir", true},
    };
    const RecoverySessionState previous = stateOf(RecoverySessionStatus::Unresolved, "roots/recovery/r1.xml");
    const RecoverySessionState next = stateOf(RecoverySessionStatus::Unresolved, "roots/recovery/r2.xml");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        {
            SCOPED_TRACE("failing step");
            stdfs::remove_all(files_);
            std::error_code ec;
            ASSERT_TRUE(writeRecoveryState(files_, previous, ec));
            bool reached = false;
            const std::string step = c.step;
            fs::setThreadDurableWriteFaultInjector([&reached, step](std::string_view at, const stdfs::path&) {
                if (at == step && !reached) {
                    reached = true;
                    return EIO;
                }
                return 0;
            });
            const bool written = writeRecoveryState(files_, next, ec);
            fs::setThreadDurableWriteFaultInjector({});
            EXPECT_TRUE(reached) << "the write never reached the step";
            EXPECT_EQ(written, c.committed);
            if (!c.committed) {
                EXPECT_EQ(ec, std::errc::io_error);
                const std::string fail = lastEvent(files_, "recovery.state.write.fail");
                EXPECT_EQ(eventKeys(fail), (std::vector<std::string>{"session_id", "reason", "path", "stage",
                                                                     "system_error", "error_msg", "error"}));
                EXPECT_EQ(eventField(fail, "reason"), "write_durable");
            }
            EXPECT_EQ(load(), c.committed ? next : previous);
            // A transition goes on from whatever stands.
            EXPECT_TRUE(acceptRecoveryState(files_, kSession, ec));
        }
        {
            SCOPED_TRACE("process ends at the step");
            stdfs::remove_all(files_);
            std::error_code ec;
            ASSERT_TRUE(writeRecoveryState(files_, previous, ec));
            const std::string step = c.step;
            const int exitCode = fs::testing::runForked([&] {
                fs::setThreadDurableWriteFaultInjector([step](std::string_view at, const stdfs::path&) {
                    if (at == step) {
                        std::_Exit(kInterrupted);
                    }
                    return 0;
                });
                std::error_code childEc;
                writeRecoveryState(files_, next, childEc);
            });
            EXPECT_EQ(exitCode, kInterrupted);
            EXPECT_EQ(load(), c.committed ? next : previous);
            EXPECT_TRUE(writeRecoveryState(files_, next, ec));
            EXPECT_EQ(load(), next);
        }
    }
}

} // namespace
} // namespace kestrivan::store
