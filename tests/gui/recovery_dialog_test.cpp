// The recovery question of a project opening, driven through its own modal
// event loop by object name.

#include "gui/recovery_dialog.h"

#include "recovery_modal_driver.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrivan::gui {
namespace {

using store::AssetIntegrityIssue;
using store::AssetIntegrityIssueKind;
using test::ModalDriver;

QPushButton* button(QWidget* dialog, const char* name)
{
    auto* found = dialog->findChild<QPushButton*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

QLabel* label(QWidget* dialog, const char* name)
{
    return dialog->findChild<QLabel*>(QString::fromLatin1(name));
}

ModalDriver::Step click(const char* name)
{
    return [name](QWidget* dialog) {
        QPushButton* target = button(dialog, name);
        ASSERT_NE(target, nullptr);
        target->click();
    };
}

std::vector<AssetIntegrityIssue> issues(std::size_t count)
{
    std::vector<AssetIntegrityIssue> list;
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back({AssetIntegrityIssueKind::Missing, "assets/f" + std::to_string(i), "file does not exist"});
    }
    return list;
}

TEST(RecoveryDialog, CleanStateWithoutTemporarySession)
{
    RecoveryDialog dialog(QStringLiteral("Working generation 7"), QString(), {}, true);
    EXPECT_EQ(dialog.objectName(), QStringLiteral("kestrivan.recovery_dialog"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Crash Recovery Detected"));
    EXPECT_EQ(label(&dialog, "kestrivan.recovery.integrity_issues"), nullptr);
    EXPECT_EQ(label(&dialog, "kestrivan.recovery.warning"), nullptr);
    EXPECT_TRUE(button(&dialog, "kestrivan.recovery.open_recovered")->isEnabled());
    EXPECT_EQ(button(&dialog, "kestrivan.recovery.open_saved")->text(), QStringLiteral("Open Last Saved State"));
    EXPECT_EQ(button(&dialog, "kestrivan.recovery.open_recovered")->property("kind").toString(),
              QStringLiteral("primaryButton"));

    ModalDriver driver({click("kestrivan.recovery.open_saved")});
    dialog.exec();
    EXPECT_EQ(dialog.choice(), RecoveryDialogChoice::OpenSaved);
}

TEST(RecoveryDialog, DeletingTheTemporarySessionTakesTwoClicks)
{
    const QString temp = QStringLiteral("/tmp/work/<session>&1");
    {
        RecoveryDialog dialog(QStringLiteral("state"), temp, {}, true);
        QLabel* warning = label(&dialog, "kestrivan.recovery.warning");
        ASSERT_NE(warning, nullptr);
        EXPECT_TRUE(warning->text().contains(QStringLiteral("/tmp/work/&lt;session&gt;&amp;1")));
        QPushButton* openSaved = button(&dialog, "kestrivan.recovery.open_saved");
        EXPECT_EQ(openSaved->text(), QStringLiteral("Delete Temporary Files / Open Last Saved..."));
        ModalDriver driver({click("kestrivan.recovery.open_saved"),
                            [&](QWidget*) {
                                EXPECT_EQ(openSaved->text(), QStringLiteral("Confirm Permanent Deletion"));
                                EXPECT_TRUE(warning->text().startsWith(
                                    QStringLiteral("<b>Permanent deletion is armed.</b>")));
                                EXPECT_TRUE(warning->text().contains(QStringLiteral("&lt;session&gt;&amp;1")));
                                openSaved->click();
                            }});
        dialog.exec();
        EXPECT_EQ(dialog.choice(), RecoveryDialogChoice::OpenSaved);
        EXPECT_EQ(driver.stepsRun(), 2U);
    }
    {
        // Escape after arming keeps the files.
        RecoveryDialog dialog(QStringLiteral("state"), temp, {}, true);
        ModalDriver driver({click("kestrivan.recovery.open_saved"),
                            [](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Escape); }});
        dialog.exec();
        EXPECT_EQ(dialog.choice(), RecoveryDialogChoice::Cancel);
    }
    {
        RecoveryDialog dialog(QStringLiteral("state"), temp, {}, true);
        ModalDriver driver({click("kestrivan.recovery.open_recovered")});
        dialog.exec();
        EXPECT_EQ(dialog.choice(), RecoveryDialogChoice::OpenRecovered);
    }
}

TEST(RecoveryDialog, IntegrityIssuesBlockRecovery)
{
    const struct {
        const char* name;
        std::size_t count;
        bool recoverable;
        const char* headline;
        bool more;
    } cases[] = {
        {"five, recoverable", 5, true, "<b>Note:</b> Integrity check found 5 issue(s):", false},
        {"six, not recoverable", 6, false,
         "<b>Recovery not possible.</b> Strict validation found 6 issue(s) in session assets:", true},
    };
    for (const auto& c : cases) {
        RecoveryDialog dialog(QStringLiteral("state"), QString(), issues(c.count), c.recoverable);
        QLabel* integrity = label(&dialog, "kestrivan.recovery.integrity_issues");
        ASSERT_NE(integrity, nullptr) << c.name;
        EXPECT_TRUE(integrity->text().startsWith(QString::fromLatin1(c.headline))) << c.name;
        EXPECT_EQ(integrity->text().count(QStringLiteral("<b>Missing:</b>")), 5) << c.name;
        EXPECT_EQ(integrity->text().endsWith(QStringLiteral("<i>... and 1 more issue(s)</i>")), c.more) << c.name;
        EXPECT_FALSE(button(&dialog, "kestrivan.recovery.open_recovered")->isEnabled()) << c.name;
    }
    RecoveryDialog blocked(QStringLiteral("state"), QString(), {}, false);
    EXPECT_FALSE(button(&blocked, "kestrivan.recovery.open_recovered")->isEnabled());
    EXPECT_EQ(label(&blocked, "kestrivan.recovery.integrity_issues"), nullptr);
}

TEST(RecoveryDialog, IssueTextsAreCutEscapedAndLabelled)
{
    std::vector<AssetIntegrityIssue> list = {
        {AssetIntegrityIssueKind::HashMismatch, "assets/<a>.bin", std::string(81, 'd')},
        {AssetIntegrityIssueKind::SizeMismatch, "b", std::string(80, 'e')},
        {static_cast<AssetIntegrityIssueKind>(7), "c", "x & y"},
    };
    const QString text = recoveryIntegrityText(list, true);
    EXPECT_TRUE(text.contains(QStringLiteral("<b>Hash Mismatch:</b> assets/&lt;a&gt;.bin<br>&nbsp;&nbsp;&nbsp;") +
                              QString(80, QLatin1Char('d')) + QStringLiteral("...<br>")));
    EXPECT_TRUE(text.contains(QStringLiteral("<b>Size Mismatch:</b> b<br>&nbsp;&nbsp;&nbsp;") +
                              QString(80, QLatin1Char('e')) + QStringLiteral("<br>")));
    EXPECT_TRUE(text.contains(QStringLiteral("<b>unknown:</b> c<br>&nbsp;&nbsp;&nbsp;x &amp; y<br>")));
}

TEST(RecoveryDialog, StateTextFromDiskIsShownEscaped)
{
    RecoveryDialog dialog(QStringLiteral("<img src=x>Garden & co"), QString(), {}, true);
    bool found = false;
    for (QLabel* candidate : dialog.findChildren<QLabel*>()) {
        if (candidate->text().contains(QStringLiteral("Last recoverable state:"))) {
            found = true;
            EXPECT_TRUE(candidate->text().contains(QStringLiteral("&lt;img src=x&gt;Garden &amp; co")));
            EXPECT_FALSE(candidate->text().contains(QStringLiteral("<img")));
        }
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kestrivan::gui
