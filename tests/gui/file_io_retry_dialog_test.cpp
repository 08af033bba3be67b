#include "gui/file_io_retry_dialog.h"

#include "project/project_fs/atomic_file_ops.h"
#include "project/project_fs/file_io_failure.h"
#include "project/project_service/project_service.h"
#include "recovery_modal_driver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using kestrivan::fs::FileIoFailure;
using kestrivan::test::ModalDriver;

// What one retry box showed before it was answered.
struct SeenBox {
    QString objectName;
    QString title;
    QString text;
    QString details;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool onGuiThread = false;
};

ModalDriver::Step answerWith(const QString& buttonText, std::vector<SeenBox>* seen)
{
    return [buttonText, seen](QWidget* widget) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        ASSERT_NE(box, nullptr);
        if (seen != nullptr) {
            seen->push_back({box->objectName(), box->windowTitle(), box->text(), box->detailedText(), box->icon(),
                             QThread::currentThread() == qApp->thread()});
        }
        if (buttonText.isEmpty()) {
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == buttonText) {
                button->click();
                return;
            }
        }
        ADD_FAILURE() << "no button " << buttonText.toStdString();
    };
}

FileIoFailure plainFailure()
{
    FileIoFailure failure;
    failure.operation = "write_durable";
    failure.path = "/data/project/files/roots/root_000004.xml";
    failure.nativeError = EIO;
    failure.errorCode = std::error_code(EIO, std::generic_category());
    failure.message = "write failed: input/output error";
    return failure;
}

TEST(FileIoRetryDialogTest, DescribesTheFailure)
{
    struct Case {
        const char* name;
        void (*shape)(FileIoFailure&);
        const char* expected;
    };
    const Case cases[] = {
        {"plain write with message", [](FileIoFailure&) {},
         "Operation: write_durable\nPath: /data/project/files/roots/root_000004.xml\n\n"
         "write failed: input/output error"},
        {"no error and no message",
         [](FileIoFailure& f) {
             f.nativeError = 0;
             f.errorCode = {};
             f.message.clear();
         },
         "Operation: write_durable\nPath: /data/project/files/roots/root_000004.xml\n\n"
         "A filesystem error occurred.  Please check the path and try again."},
        {"full disk through the error code",
         [](FileIoFailure& f) { f.errorCode = std::make_error_code(std::errc::no_space_on_device); },
         "Operation: write_durable\nPath: /data/project/files/roots/root_000004.xml\n\n"
         "Not enough disk space. Please free some space and press Retry, or press Cancel to abort."},
        {"full disk through the error number only",
         [](FileIoFailure& f) {
             f.nativeError = ENOSPC;
             f.errorCode = {};
         },
         "Operation: write_durable\nPath: /data/project/files/roots/root_000004.xml\n\n"
         "Not enough disk space. Please free some space and press Retry, or press Cancel to abort."},
        {"error code wins over the error number",
         [](FileIoFailure& f) {
             f.nativeError = ENOSPC;
             f.errorCode = std::error_code(EACCES, std::system_category());
         },
         "Operation: write_durable\nPath: /data/project/files/roots/root_000004.xml\n\n"
         "write failed: input/output error"},
        {"rename with destination and sizes",
         [](FileIoFailure& f) {
             f.operation = "write_durable_move";
             f.path = "/data/a_tmp.xml.tmp";
             f.destinationPath = "/data/a.xml";
             f.bytesTransferred = 512;
             f.bytesTotal = 18446744073709551615ull;
         },
         "Operation: write_durable_move\nPath: /data/a_tmp.xml.tmp\nDestination: /data/a.xml\n\n"
         "write failed: input/output error\n\nTransferred: 512 / 18446744073709551615 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileIoFailure failure = plainFailure();
        c.shape(failure);
        EXPECT_EQ(kestrivan::gui::describeFileIoFailure(failure).toStdString(), c.expected);
    }
}

TEST(FileIoRetryDialogTest, BoxShowsTheFailureAndAnswersByButton)
{
    struct Case {
        const char* name;
        QString button;  // empty: Escape
        bool fullDisk;
        bool expectedGiveUp;
    };
    const Case cases[] = {
        {"retry", QStringLiteral("Retry"), false, false},
        {"cancel", QStringLiteral("Cancel"), false, true},
        {"escape on a full disk", QString(), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileIoFailure failure = plainFailure();
        if (c.fullDisk) {
            failure.errorCode = std::make_error_code(std::errc::no_space_on_device);
        }
        std::vector<SeenBox> seen;
        ModalDriver driver({answerWith(c.button, &seen)});
        EXPECT_EQ(kestrivan::gui::showFileOperationRetryDialog(failure), c.expectedGiveUp);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].objectName, QStringLiteral("kestrivan.file_io_retry.dialog"));
        EXPECT_EQ(seen[0].title, QStringLiteral("File operation failed"));
        EXPECT_EQ(seen[0].icon, QMessageBox::Warning);
        EXPECT_EQ(seen[0].text, c.fullDisk ? QStringLiteral("Not enough disk space.")
                                           : QStringLiteral("A filesystem error occurred while writing a project file."));
        EXPECT_EQ(seen[0].details, kestrivan::gui::describeFileIoFailure(failure));
    }
}

// Runs `work` on a worker thread while the GUI thread keeps its event loop
// turning, as it does while the interface waits for a service operation.
template <typename Work>
void runOnWorkerWithEventLoop(Work work)
{
    QEventLoop loop;
    std::thread worker([&] {
        work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    worker.join();
}

TEST(FileIoRetryDialogTest, HandlerFromWorkerThreadAsksOnTheGuiThread)
{
    const auto handler = kestrivan::gui::makeFileIoRetryCallback();
    std::vector<SeenBox> seen;
    ModalDriver driver({answerWith(QStringLiteral("Retry"), &seen), answerWith(QStringLiteral("Cancel"), &seen)});
    bool first = true;
    bool second = false;
    runOnWorkerWithEventLoop([&] {
        first = handler(plainFailure());
        second = handler(plainFailure());
    });
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].onGuiThread);
}

TEST(FileIoRetryDialogTest, HandlerOnTheGuiThreadAsksDirectly)
{
    // Start-up recovery runs its writes on the GUI thread itself; the handler
    // must not wait for a queued call to its own thread.
    const auto handler = kestrivan::gui::makeFileIoRetryCallback();
    std::vector<SeenBox> seen;
    ModalDriver driver({answerWith(QStringLiteral("Retry"), &seen)});
    EXPECT_FALSE(handler(plainFailure()));
    EXPECT_EQ(seen.size(), 1u);
}

class DurableWriteThroughServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string templ = (std::filesystem::temp_directory_path() / "kestrivan-retry-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override
    {
        kestrivan::fs::setDurableWriteFaultInjector({});
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    kestrivan::fs::FileIoRetryPolicy installedPolicy()
    {
        kestrivan::gui::installFileOperationFailureHandler(service_);
        return {service_.fileOperationFailureHandler(), service_.fileOperationRetryLimit()};
    }

    std::filesystem::path dir_;
    kestrivan::service::ProjectService service_{kestrivan::ApplicationPaths{}};
};

TEST_F(DurableWriteThroughServiceTest, RetryAfterFreeingSpaceSucceeds)
{
    const auto policy = installedPolicy();
    EXPECT_EQ(service_.fileOperationRetryLimit(), 3);
    std::atomic<bool> diskFull{true};
    kestrivan::fs::setDurableWriteFaultInjector([&](std::string_view step, const std::filesystem::path&) {
        return step == "write" && diskFull.load() ? ENOSPC : 0;
    });
    std::vector<SeenBox> seen;
    ModalDriver driver({[&](QWidget* box) {
        diskFull = false;  // the user frees space, then presses Retry
        answerWith(QStringLiteral("Retry"), &seen)(box);
    }});
    const std::string bytes = "<root/>";
    const auto target = dir_ / "root.xml";
    bool published = false;
    runOnWorkerWithEventLoop([&] {
        published = !kestrivan::fs::writeDurable(target, bytes.data(), bytes.size(), policy).path.empty();
    });
    EXPECT_TRUE(published);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, QStringLiteral("Not enough disk space."));
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
}

TEST_F(DurableWriteThroughServiceTest, OneOperationAsksAtMostThreeTimes)
{
    const auto policy = installedPolicy();
    kestrivan::fs::setDurableWriteFaultInjector(
        [](std::string_view step, const std::filesystem::path&) { return step == "write" ? EIO : 0; });
    std::vector<SeenBox> seen;
    std::vector<ModalDriver::Step> steps(4, answerWith(QStringLiteral("Retry"), &seen));
    ModalDriver driver(steps);
    const std::string bytes = "x";
    bool published = true;
    runOnWorkerWithEventLoop([&] {
        published = !kestrivan::fs::writeDurable(dir_ / "a.bin", bytes.data(), bytes.size(), policy).path.empty();
    });
    EXPECT_FALSE(published);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a.bin"));
}

} // namespace
