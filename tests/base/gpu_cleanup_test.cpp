#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/gpu/libgpu/cleanup_error_capture.h"
#include "base/gpu/libgpu/vulkan/global_instance_context.h"
#include "base/rassert/rassert.h"

namespace {

// Points file descriptor 2 at a temporary file for the object's lifetime.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), 2);
    }
    ~StderrCapture() { restore(); }

    std::string text() {
        restore();
        std::string result;
        std::rewind(file_);
        char buffer[512];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
            result.append(buffer, got);
        }
        return result;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }

    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

std::string messageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "<not a std::exception>";
    }
}

void reportRuntimeError(const char* stage, const char* text) {
    try {
        throw std::runtime_error(text);
    } catch (...) {
        gpu::reportCleanupError(stage);
    }
}

TEST(ReportCleanupErrorTest, WritesOneLineForEachKindOfError) {
    struct Case {
        const char* label;
        void (*raise)();
        const char* expected;
    };
    const Case cases[] = {
        {"standard exception", [] { throw std::runtime_error("x"); },
         "GPU cleanup error stage=buffer_destructor captured=0: x\n"},
        {"other exception", [] { throw 7; },
         "GPU cleanup error stage=buffer_destructor captured=0: unknown exception\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        StderrCapture capture;
        try {
            c.raise();
        } catch (...) {
            gpu::reportCleanupError("buffer_destructor");
        }
        EXPECT_EQ(capture.text(), c.expected);
    }
}

TEST(ReportCleanupErrorTest, OutsideAHandlerDoesNothing) {
    gpu::CleanupErrorCaptureScope scope;
    StderrCapture capture;
    gpu::reportCleanupError("image_destructor");
    EXPECT_EQ(capture.text(), "");
    EXPECT_FALSE(scope.firstError());
}

TEST(ReportCleanupErrorTest, InstalledCaptureKeepsOnlyTheFirstError) {
    StderrCapture output;
    {
        gpu::CleanupErrorCaptureScope scope;
        reportRuntimeError("buffer_release_wait", "first");
        reportRuntimeError("image_release_wait", "second");
        ASSERT_TRUE(scope.firstError());
        EXPECT_EQ(messageOf(scope.firstError()), "first");
    }
    EXPECT_EQ(output.text(),
              "GPU cleanup error stage=buffer_release_wait captured=1: first\n"
              "GPU cleanup error stage=image_release_wait captured=1: second\n");
}

TEST(ReportCleanupErrorTest, NestedCapturesReceiveErrorsInnermostFirst) {
    StderrCapture output;
    ASSERT_EQ(gpu::currentCleanupErrorCapture, nullptr);
    {
        gpu::CleanupErrorCaptureScope outer;
        {
            gpu::CleanupErrorCaptureScope inner;
            EXPECT_EQ(inner.record().previous, &outer.record());
            reportRuntimeError("vulkan_retirement", "inner error");
            EXPECT_EQ(messageOf(inner.firstError()), "inner error");
            EXPECT_FALSE(outer.firstError());
        }
        EXPECT_EQ(gpu::currentCleanupErrorCapture, &outer.record());
        reportRuntimeError("vulkan_retirement", "outer error");
        EXPECT_EQ(messageOf(outer.firstError()), "outer error");
    }
    EXPECT_EQ(gpu::currentCleanupErrorCapture, nullptr);
    output.text();
}

TEST(ReportCleanupErrorTest, CaptureBelongsToTheInstallingThreadOnly) {
    gpu::CleanupErrorCaptureScope scope;
    StderrCapture output;
    std::thread other([] { reportRuntimeError("buffer_destructor", "elsewhere"); });
    other.join();
    EXPECT_EQ(output.text(), "GPU cleanup error stage=buffer_destructor captured=0: elsewhere\n");
    EXPECT_FALSE(scope.firstError());
}

// Slots hold aliasing pointers: they own a tracker object, which lets the
// test see when the last reference goes without a complete context type.
class GlobalInstanceContextTest : public ::testing::Test {
protected:
    struct Tracker {};

    void TearDown() override {
        std::lock_guard<std::mutex> lock(avk2::global_instance_contexts_mutex_);
        avk2::global_instance_contexts_.clear();
        avk2::global_instance_contexts_.resize(2);
    }

    static std::shared_ptr<avk2::InstanceContext> contextOwning(const std::shared_ptr<Tracker>& tracker) {
        return std::shared_ptr<avk2::InstanceContext>(tracker, nullptr);
    }
};

TEST_F(GlobalInstanceContextTest, ClearingEmptiesBothSlotsAndDropsOnlyTheGlobalReferences) {
    auto unshared = std::make_shared<Tracker>();
    auto shared = std::make_shared<Tracker>();
    const std::weak_ptr<Tracker> unshared_watch = unshared;
    const std::weak_ptr<Tracker> shared_watch = shared;
    std::shared_ptr<avk2::InstanceContext> device_holder = contextOwning(shared);
    {
        std::lock_guard<std::mutex> lock(avk2::global_instance_contexts_mutex_);
        avk2::global_instance_contexts_[0] = contextOwning(unshared);
        avk2::global_instance_contexts_[1] = device_holder;
    }
    unshared.reset();
    shared.reset();

    avk2::clearGlobalInstanceContext();

    ASSERT_EQ(avk2::global_instance_contexts_.size(), 2U);
    EXPECT_EQ(avk2::global_instance_contexts_[0], nullptr);
    EXPECT_EQ(avk2::global_instance_contexts_[1], nullptr);
    EXPECT_TRUE(unshared_watch.expired());
    EXPECT_FALSE(shared_watch.expired());
    device_holder.reset();
    EXPECT_TRUE(shared_watch.expired());

    // Clearing empty slots is harmless, and so is the exit hook.
    avk2::clearGlobalInstanceContext();
    avk2::shutdownVulkan();
    EXPECT_EQ(avk2::global_instance_contexts_.size(), 2U);
}

TEST_F(GlobalInstanceContextTest, ShutdownReleasesTheSlots) {
    auto tracker = std::make_shared<Tracker>();
    const std::weak_ptr<Tracker> watch = tracker;
    {
        std::lock_guard<std::mutex> lock(avk2::global_instance_contexts_mutex_);
        avk2::global_instance_contexts_[1] = contextOwning(tracker);
    }
    tracker.reset();
    avk2::shutdownVulkan();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(avk2::global_instance_contexts_[1], nullptr);
}

TEST_F(GlobalInstanceContextTest, WrongSlotCountFailsTheCheckAndReleasesTheMutex) {
    {
        std::lock_guard<std::mutex> lock(avk2::global_instance_contexts_mutex_);
        avk2::global_instance_contexts_.resize(3);
    }
    try {
        avk2::clearGlobalInstanceContext();
        FAIL() << "expected a runtime check failure";
    } catch (const kestrivan::base::rassert::RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "global_instance_contexts_.size() == 2");
        EXPECT_EQ(error.function(), "clearGlobalInstanceContext");
        EXPECT_EQ(error.code(), 3718551757ULL);
    }
    ASSERT_TRUE(avk2::global_instance_contexts_mutex_.try_lock());
    avk2::global_instance_contexts_mutex_.unlock();
}

}  // namespace
