#include "gui/log_panel.h"

#include "gui/app_file_dialog.h"
#include "gui/app_theme.h"
#include "gui_test_support.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace kestrivan::gui {
namespace {

const QRegularExpression kStampedLine(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (.*)$"));

struct Emitted {
    QString text;
    bool globalWritten;
    const QObject* origin;
    bool captureHandled;
};

// A panel with every messageAppended recorded.
class LogPanelTest : public ::testing::Test {
protected:
    LogPanelTest()
    {
        QObject::connect(&panel_, &LogPanel::messageAppended, &panel_,
                         [this](const QString& text, bool globalWritten, const QObject* origin, bool captureHandled) {
                             emitted_.push_back({text, globalWritten, origin, captureHandled});
                         });
    }

    QStringList lines() const { return panel_.plainText().split(QLatin1Char('\n')); }

    static QString unstamped(const QString& line)
    {
        const auto match = kStampedLine.match(line);
        return match.hasMatch() ? match.captured(1) : QString();
    }

    LogPanel panel_;
    std::vector<Emitted> emitted_;
};

TEST_F(LogPanelTest, WidgetTreeCarriesNamesAndProperties)
{
    EXPECT_EQ(panel_.objectName(), QStringLiteral("kestrivan.log_panel"));
    EXPECT_EQ(panel_.property("role").toString(), QStringLiteral("panel"));
    auto* toggle = panel_.findChild<QToolButton*>(QStringLiteral("kestrivan.log.toggle"));
    auto* clear = panel_.findChild<QPushButton*>(QStringLiteral("kestrivan.log.clear"));
    auto* save = panel_.findChild<QPushButton*>(QStringLiteral("kestrivan.log.save"));
    ASSERT_NE(toggle, nullptr);
    ASSERT_NE(clear, nullptr);
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(toggle->text(), QStringLiteral("Log"));
    EXPECT_TRUE(toggle->isCheckable());
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(toggle->arrowType(), Qt::DownArrow);
    EXPECT_EQ(clear->text(), QStringLiteral("Clear"));
    EXPECT_EQ(save->text(), QStringLiteral("Save..."));
    EXPECT_EQ(clear->property("kind").toString(), QStringLiteral("panelButton"));
    EXPECT_EQ(save->property("kind").toString(), QStringLiteral("panelButton"));
    QWidget* header = toggle->parentWidget();
    EXPECT_EQ(header->property("role").toString(), QStringLiteral("panelHeader"));
    EXPECT_EQ(header->minimumHeight(), 32);
    EXPECT_EQ(header->maximumHeight(), 32);

    QPlainTextEdit* view = panel_.textView();
    EXPECT_EQ(view->objectName(), QStringLiteral("kestrivan.log_text"));
    EXPECT_TRUE(view->isReadOnly());
    EXPECT_EQ(view->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(view->maximumBlockCount(), 10000);
    EXPECT_EQ(view->cursorWidth(), 0);
    EXPECT_EQ(view->document()->documentMargin(), 8.0);
    EXPECT_EQ(view->minimumHeight(), 120);
    EXPECT_EQ(view->font().styleHint(), QFont::TypeWriter);
    EXPECT_EQ(view->textInteractionFlags(), Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    EXPECT_FALSE(panel_.isCollapsed());
    EXPECT_TRUE(panel_.plainText().isEmpty());
}

TEST_F(LogPanelTest, AppendMessageStampsShowsAndAnnounces)
{
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    panel_.appendMessage(QStringLiteral("done"));
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);

    ASSERT_EQ(lines().size(), 1);
    const QString line = lines().constFirst();
    EXPECT_EQ(unstamped(line), QStringLiteral("done"));
    const QDateTime stamp =
        QDateTime::fromString(line.left(19), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    EXPECT_TRUE(stamp >= before.addMSecs(-before.time().msec()) && stamp <= after) << line.toStdString();
    ASSERT_EQ(emitted_.size(), 1u);
    EXPECT_EQ(emitted_[0].text, line);
    EXPECT_FALSE(emitted_[0].globalWritten);
    EXPECT_EQ(emitted_[0].origin, nullptr);
    EXPECT_FALSE(emitted_[0].captureHandled);
}

TEST_F(LogPanelTest, TaskMessageCarriesItsOrigin)
{
    QObject origin;
    panel_.appendTaskMessage(QStringLiteral("step 1"), &origin);
    ASSERT_EQ(emitted_.size(), 1u);
    EXPECT_EQ(unstamped(emitted_[0].text), QStringLiteral("step 1"));
    EXPECT_EQ(emitted_[0].origin, &origin);
    EXPECT_FALSE(emitted_[0].globalWritten);
    EXPECT_FALSE(emitted_[0].captureHandled);
}

TEST_F(LogPanelTest, CapturedLineIsShownAsGivenAndMarkedHandled)
{
    for (const bool globalWritten : {true, false}) {
        emitted_.clear();
        const QString line = QStringLiteral("2026-02-03 14:05:09 worker ready %1").arg(globalWritten);
        panel_.appendCapturedMessage(line, globalWritten);
        ASSERT_EQ(emitted_.size(), 1u);
        EXPECT_EQ(emitted_[0].text, line);
        EXPECT_EQ(lines().constLast(), line);
        EXPECT_EQ(emitted_[0].globalWritten, globalWritten);
        EXPECT_EQ(emitted_[0].origin, nullptr);
        EXPECT_TRUE(emitted_[0].captureHandled);
    }
}

TEST_F(LogPanelTest, CeresLinesAreNeitherShownNorAnnounced)
{
    const std::function<void(LogPanel&, const QString&)> appends[] = {
        [](LogPanel& p, const QString& m) { p.appendMessage(m); },
        [](LogPanel& p, const QString& m) { p.appendTaskMessage(m, &p); },
        [](LogPanel& p, const QString& m) { p.appendCapturedMessage(m, true); },
    };
    for (const auto& append : appends) {
        for (const char* text : {"ceres iteration 3", "Ceres Solver Report", "using CERES", "xCeResx"}) {
            append(panel_, QString::fromLatin1(text));
        }
    }
    EXPECT_TRUE(panel_.plainText().isEmpty());
    EXPECT_TRUE(emitted_.empty());
}

TEST_F(LogPanelTest, LinesAreShownInUserFacingWording)
{
    panel_.appendMessage(QStringLiteral("Detecting SIFT keypoints"));
    ASSERT_EQ(emitted_.size(), 1u);
    EXPECT_EQ(unstamped(emitted_[0].text), QStringLiteral("Detecting Image Features keypoints"));
    EXPECT_EQ(lines().constFirst(), emitted_[0].text);
}

TEST_F(LogPanelTest, FirstLineHasNoLeadingBlockAndLaterOnesStartNewBlocks)
{
    panel_.appendCapturedMessage(QStringLiteral("a"), false);
    EXPECT_EQ(panel_.plainText(), QStringLiteral("a"));
    panel_.appendCapturedMessage(QStringLiteral("b"), false);
    panel_.appendCapturedMessage(QStringLiteral("c"), false);
    EXPECT_EQ(panel_.plainText(), QStringLiteral("a\nb\nc"));
    EXPECT_EQ(panel_.textView()->document()->blockCount(), 3);
}

TEST_F(LogPanelTest, OldestLinesFallOffAfterTenThousand)
{
    for (int i = 0; i < 10005; ++i) {
        panel_.appendCapturedMessage(QStringLiteral("line %1").arg(i), true);
    }
    EXPECT_EQ(panel_.textView()->document()->blockCount(), 10000);
    EXPECT_EQ(lines().constFirst(), QStringLiteral("line 5"));
    EXPECT_EQ(lines().constLast(), QStringLiteral("line 10004"));
    EXPECT_EQ(emitted_.size(), 10005u);
}

TEST_F(LogPanelTest, CollapsingEmitsOnlyOnChangeAndFollowsTheToggle)
{
    QSignalSpy collapsedSpy(&panel_, &LogPanel::collapsedChanged);
    auto* toggle = panel_.findChild<QToolButton*>(QStringLiteral("kestrivan.log.toggle"));
    int toggledCount = 0;
    QObject::connect(toggle, &QToolButton::toggled, [&toggledCount] { ++toggledCount; });

    panel_.setCollapsed(true);
    panel_.setCollapsed(true);
    ASSERT_EQ(collapsedSpy.count(), 1);
    EXPECT_TRUE(collapsedSpy.at(0).at(0).toBool());
    EXPECT_TRUE(panel_.isCollapsed());
    EXPECT_TRUE(panel_.textView()->isHidden());
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(toggle->arrowType(), Qt::RightArrow);
    EXPECT_EQ(toggledCount, 0); // the panel's own setter does not feed back

    toggle->click(); // the user expands the panel again
    EXPECT_FALSE(panel_.isCollapsed());
    EXPECT_FALSE(panel_.textView()->isHidden());
    EXPECT_EQ(toggle->arrowType(), Qt::DownArrow);
    ASSERT_EQ(collapsedSpy.count(), 2);
    EXPECT_FALSE(collapsedSpy.at(1).at(0).toBool());
}

TEST_F(LogPanelTest, ClearEmptiesTheViewOnly)
{
    panel_.appendMessage(QStringLiteral("one"));
    emitted_.clear();
    panel_.findChild<QPushButton*>(QStringLiteral("kestrivan.log.clear"))->click();
    EXPECT_TRUE(panel_.plainText().isEmpty());
    EXPECT_TRUE(emitted_.empty());
}

std::filesystem::path freshFolder(const std::string& name)
{
    const auto folder = test::testHome() / "log_panel" / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(LogPanelTest, SaveLogWritesTheViewAndReportsTheOutcome)
{
    const auto folder = freshFolder("save_ok");
    panel_.appendCapturedMessage(QStringLiteral("2026-02-03 14:05:09 first"), true);
    panel_.appendCapturedMessage(QStringLiteral("2026-02-03 14:05:10 zweite Zeile \u00e4"), true);
    const QString textBefore = panel_.plainText();
    const QString path = QString::fromStdString((folder / "out.log").string());

    EXPECT_TRUE(panel_.saveLog(path));
    EXPECT_EQ(QString::fromStdString(readFile(folder / "out.log")), textBefore);
    EXPECT_EQ(unstamped(lines().constLast()), QStringLiteral("Log saved to: ") + QDir::toNativeSeparators(path));
    EXPECT_FALSE(emitted_.back().captureHandled);
}

TEST_F(LogPanelTest, SaveLogOfARelativePathReportsTheAbsolutePath)
{
    const auto folder = freshFolder("save_relative");
    const QString previous = QDir::currentPath();
    QDir::setCurrent(QString::fromStdString(folder.string()));
    panel_.appendMessage(QStringLiteral("x"));
    const bool saved = panel_.saveLog(QStringLiteral("relative.log"));
    QDir::setCurrent(previous);
    EXPECT_TRUE(saved);
    EXPECT_TRUE(std::filesystem::exists(folder / "relative.log"));
    EXPECT_EQ(unstamped(lines().constLast()),
              QStringLiteral("Log saved to: ") + QString::fromStdString((folder / "relative.log").string()));
}

TEST_F(LogPanelTest, SaveLogWithEmptyPathDoesNothing)
{
    EXPECT_FALSE(panel_.saveLog(QString()));
    EXPECT_TRUE(emitted_.empty());
}

TEST_F(LogPanelTest, SaveLogIntoAFileAsFolderFailsWithOneLine)
{
    const auto folder = freshFolder("save_not_a_folder");
    std::ofstream(folder / "plain") << "x";
    const QString path = QString::fromStdString((folder / "plain" / "out.log").string());
    panel_.appendMessage(QStringLiteral("something"));
    emitted_.clear();

    EXPECT_FALSE(panel_.saveLog(path));
    ASSERT_EQ(emitted_.size(), 1u);
    const QString expectedStart = QStringLiteral("Log save failed. path=%1 error=").arg(path);
    EXPECT_TRUE(unstamped(emitted_[0].text).startsWith(expectedStart)) << emitted_[0].text.toStdString();
    EXPECT_GT(unstamped(emitted_[0].text).size(), expectedStart.size()); // the system's error text
}

// Root may write anywhere, so the child drops to an unprivileged user first.
TEST_F(LogPanelTest, SaveLogIntoReadOnlyFolderLeavesExistingFileUnchanged)
{
    const bool inChild = test::childRole() == "readonly_save";
    const std::filesystem::path root =
        "/tmp/kestrivan-log-panel-readonly-" + std::to_string(inChild ? ::getppid() : ::getpid());
    if (inChild) {
        if (::geteuid() == 0) {
            ASSERT_EQ(::setgid(65534), 0);
            ASSERT_EQ(::setuid(65534), 0);
        }
        const QString path = QString::fromStdString((root / "locked" / "existing.log").string());
        panel_.appendMessage(QStringLiteral("new content"));
        emitted_.clear();
        EXPECT_FALSE(panel_.saveLog(path));
        ASSERT_EQ(emitted_.size(), 1u);
        EXPECT_TRUE(unstamped(emitted_[0].text)
                        .startsWith(QStringLiteral("Log save failed. path=%1 error=").arg(path)))
            << emitted_[0].text.toStdString();
        EXPECT_EQ(readFile(root / "locked" / "existing.log"), "old content\n");
        return;
    }
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "locked");
    std::ofstream(root / "locked" / "existing.log") << "old content\n";
    ::chmod(root.c_str(), 0755);
    ::chmod((root / "locked" / "existing.log").c_str(), 0644);
    ::chmod((root / "locked").c_str(), 0555);

    const test::ChildResult child =
        test::runTestInChild("LogPanelTest.SaveLogIntoReadOnlyFolderLeavesExistingFileUnchanged", "readonly_save");
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_EQ(readFile(root / "locked" / "existing.log"), "old content\n");
    ::chmod((root / "locked").c_str(), 0755);
    std::filesystem::remove_all(root);
}

// Runs `onDialog` on the file dialog the save button opens.
void whenFileDialogOpens(const std::function<void(AppFileDialog&)>& onDialog)
{
    QTimer::singleShot(0, [onDialog] {
        auto* dialog = qobject_cast<AppFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            ADD_FAILURE() << "no modal AppFileDialog";
            if (QApplication::activeModalWidget() != nullptr) {
                QApplication::activeModalWidget()->close();
            }
            return;
        }
        onDialog(*dialog);
    });
}

TEST_F(LogPanelTest, SaveButtonAsksForAFileSavesAndRemembersTheFolder)
{
    const auto folder = freshFolder("save_flow");
    const QString chosen = QString::fromStdString((folder / "picked.log").string());
    panel_.appendCapturedMessage(QStringLiteral("2026-02-03 14:05:09 kept"), true);
    {
        QSettings settings;
        settings.remove(QStringLiteral("logPanel/lastExportDirectory"));
    }
    QString seenDirectory;
    whenFileDialogOpens([&](AppFileDialog& dialog) {
        EXPECT_EQ(dialog.objectName(), QStringLiteral("appFileDialog"));
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Save Log"));
        EXPECT_TRUE(dialog.testOption(QFileDialog::DontUseNativeDialog));
        EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog.fileMode(), QFileDialog::AnyFile);
        EXPECT_EQ(dialog.nameFilters(),
                  QStringList({QStringLiteral("Log Files (*.log)"), QStringLiteral("All Files (*)")}));
        seenDirectory = dialog.directory().absolutePath();
        dialog.selectFile(chosen);
        static_cast<QDialog&>(dialog).accept(); // QFileDialog hides accept()
    });
    panel_.findChild<QPushButton*>(QStringLiteral("kestrivan.log.save"))->click();

    EXPECT_EQ(QFileInfo(seenDirectory).canonicalFilePath(), QFileInfo(QDir::currentPath()).canonicalFilePath());
    EXPECT_EQ(readFile(folder / "picked.log"), "2026-02-03 14:05:09 kept");
    EXPECT_EQ(unstamped(lines().constLast()), QStringLiteral("Log saved to: ") + chosen);
    QSettings settings;
    EXPECT_EQ(settings.value(QStringLiteral("logPanel/lastExportDirectory")).toString(),
              QString::fromStdString(folder.string()));

    // The next save proposes the remembered folder.
    whenFileDialogOpens([&](AppFileDialog& dialog) {
        seenDirectory = dialog.directory().absolutePath();
        dialog.reject();
    });
    panel_.findChild<QPushButton*>(QStringLiteral("kestrivan.log.save"))->click();
    EXPECT_EQ(seenDirectory, QString::fromStdString(folder.string()));
}

TEST_F(LogPanelTest, CancelledSaveDialogDoesNothing)
{
    panel_.appendMessage(QStringLiteral("x"));
    emitted_.clear();
    whenFileDialogOpens([](AppFileDialog& dialog) { dialog.reject(); });
    panel_.findChild<QPushButton*>(QStringLiteral("kestrivan.log.save"))->click();
    EXPECT_TRUE(emitted_.empty());
}

TEST(AppFileDialogTest, IsTheStyledNonNativeDialog)
{
    QWidget parent;
    AppFileDialog dialog(&parent, QStringLiteral("Open Project"), QDir::tempPath(),
                         QStringLiteral("Kestrivan 3DGS Project (*.kvx)"));
    EXPECT_EQ(dialog.objectName(), QStringLiteral("appFileDialog"));
    EXPECT_EQ(dialog.parentWidget(), &parent);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Open Project"));
    EXPECT_TRUE(dialog.testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog.nameFilters(), QStringList(QStringLiteral("Kestrivan 3DGS Project (*.kvx)")));
    EXPECT_EQ(dialog.directory().absolutePath(), QDir(QDir::tempPath()).absolutePath());
    EXPECT_EQ(dialog.styleSheet(), dialogStyleSheet());
    EXPECT_EQ(dialog.palette().color(QPalette::Window), QColor(0x17, 0x1A, 0x1F));
    // The file views keep the dark palette under the style sheet.
    auto* files = dialog.findChild<QAbstractItemView*>(QStringLiteral("listView"));
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->palette().color(QPalette::Base), QColor(0x11, 0x16, 0x1D));

    AppFileDialog noFilter(nullptr, QStringLiteral("Pick"), QString(), QString());
    EXPECT_TRUE(noFilter.testOption(QFileDialog::DontUseNativeDialog));
}

} // namespace
} // namespace kestrivan::gui
