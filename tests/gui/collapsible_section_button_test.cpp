#include "gui/collapsible_section_button.h"

#include <QDateTime>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace kestrivan::gui;

namespace {

TEST(CollapsibleSectionButtonTest, ConfigureShowsAnExpandedSection)
{
    QToolButton button;
    configureCollapsibleSectionButton(&button, QStringLiteral("Log"), nullptr);
    EXPECT_TRUE(button.objectName().isEmpty());
    EXPECT_EQ(button.text(), "Log");
    EXPECT_TRUE(button.isCheckable());
    EXPECT_TRUE(button.isChecked());
    EXPECT_EQ(button.toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    EXPECT_EQ(button.arrowType(), Qt::DownArrow);
    EXPECT_EQ(button.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(button.sizePolicy().verticalPolicy(), QSizePolicy::Preferred);

    configureCollapsibleSectionButton(&button, QStringLiteral("Inspector"), "kestrivan.inspector.toggle");
    EXPECT_EQ(button.objectName(), "kestrivan.inspector.toggle");
}

TEST(CollapsibleSectionButtonTest, SyncFollowsThePanelWithoutFeedingBack)
{
    QToolButton button;
    configureCollapsibleSectionButton(&button, QStringLiteral("Log"), "kestrivan.log.toggle");
    int toggles = 0;
    QObject::connect(&button, &QToolButton::toggled, [&toggles] { ++toggles; });

    syncCollapsibleSectionButton(&button, true);
    EXPECT_FALSE(button.isChecked());
    EXPECT_EQ(button.arrowType(), Qt::RightArrow);
    syncCollapsibleSectionButton(&button, false);
    EXPECT_TRUE(button.isChecked());
    EXPECT_EQ(button.arrowType(), Qt::DownArrow);
    EXPECT_EQ(toggles, 0);
    EXPECT_FALSE(button.signalsBlocked());

    // A caller that had blocked the signals keeps them blocked.
    button.blockSignals(true);
    syncCollapsibleSectionButton(&button, true);
    EXPECT_TRUE(button.signalsBlocked());
    button.blockSignals(false);

    button.click(); // the user's own click still reaches the panel
    EXPECT_EQ(toggles, 1);
}

TEST(LogExportNamesTest, DefaultNamePutsDayBeforeMonth)
{
    const QDateTime when(QDate(2026, 2, 3), QTime(14, 5, 9));
    EXPECT_EQ(defaultLogExportFileName(when), "kestrivan_logs_260302_14-05-09.log");
    EXPECT_EQ(defaultLogExportFileName(QDateTime(QDate(2031, 12, 25), QTime(0, 0, 0))),
              "kestrivan_logs_312512_00-00-00.log");
}

TEST(LogExportNamesTest, SuggestionUsesTheRememberedFolderWhileItExists)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    QSettings settings(scratch.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    const QDateTime when(QDate(2026, 2, 3), QTime(14, 5, 9));
    const QString name = QStringLiteral("kestrivan_logs_260302_14-05-09.log");
    const QString cwdSuggestion = QDir::current().absoluteFilePath(name);

    EXPECT_EQ(suggestedLogExportPath(when, settings), cwdSuggestion) << "nothing remembered yet";

    rememberLogExportDirectory(QString(), settings);
    EXPECT_FALSE(settings.contains(QStringLiteral("logPanel/lastExportDirectory")));

    const QString folder = scratch.filePath(QStringLiteral("exports"));
    ASSERT_TRUE(QDir().mkpath(folder));
    rememberLogExportDirectory(folder + QStringLiteral("/saved.log"), settings);
    EXPECT_EQ(settings.value(QStringLiteral("logPanel/lastExportDirectory")).toString(), folder);
    // Written through at once: a fresh reader of the same file sees it.
    QSettings reread(settings.fileName(), QSettings::IniFormat);
    EXPECT_EQ(reread.value(QStringLiteral("logPanel/lastExportDirectory")).toString(), folder);
    EXPECT_EQ(suggestedLogExportPath(when, settings), folder + QLatin1Char('/') + name);

    // A relative file name is remembered as the absolute folder it is in.
    rememberLogExportDirectory(QStringLiteral("relative.log"), settings);
    EXPECT_EQ(settings.value(QStringLiteral("logPanel/lastExportDirectory")).toString(), QDir::currentPath());

    rememberLogExportDirectory(folder + QStringLiteral("/saved.log"), settings);
    ASSERT_TRUE(QDir(folder).removeRecursively());
    EXPECT_EQ(suggestedLogExportPath(when, settings), cwdSuggestion) << "deleted folder falls back";

    settings.setValue(QStringLiteral("logPanel/lastExportDirectory"), scratch.filePath(QStringLiteral("settings.ini")));
    EXPECT_EQ(suggestedLogExportPath(when, settings), cwdSuggestion) << "a file is not a folder";
}

} // namespace
