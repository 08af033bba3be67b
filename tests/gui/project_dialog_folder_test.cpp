// The start folder of the project dialogs, remembered in the settings of the
// test's own home folder.

#include "gui/project_dialog_folder.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrivan::gui {
namespace {

class ProjectDialogFolderTest : public ::testing::Test {
protected:
    void SetUp() override { QSettings().remove(QString::fromLatin1(kLastProjectDialogDirectoryKey)); }
    void TearDown() override
    {
        QSettings().remove(QString::fromLatin1(kLastProjectDialogDirectoryKey));
        QDir(documents()).removeRecursively();
    }
    static QString documents() { return QDir::home().filePath(QStringLiteral("Documents")); }
    static QString stored() { return QSettings().value(QString::fromLatin1(kLastProjectDialogDirectoryKey)).toString(); }
};

TEST_F(ProjectDialogFolderTest, FallsBackToDocumentsThenHome)
{
    QDir(documents()).removeRecursively();
    EXPECT_EQ(projectDialogStartDirectory(), QDir::homePath());
    ASSERT_TRUE(QDir().mkpath(documents()));
    EXPECT_EQ(projectDialogStartDirectory(), documents());

    // A stored file, or a stored folder that is gone, counts as nothing stored.
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("scene.kvx"));
    QFile(file).open(QIODevice::WriteOnly);
    QSettings().setValue(QString::fromLatin1(kLastProjectDialogDirectoryKey), file);
    EXPECT_EQ(projectDialogStartDirectory(), documents());
    QSettings().setValue(QString::fromLatin1(kLastProjectDialogDirectoryKey), folder.filePath(QStringLiteral("gone")));
    EXPECT_EQ(projectDialogStartDirectory(), documents());
}

TEST_F(ProjectDialogFolderTest, RemembersTheFolderOfASuccessfulProjectOnlyWhileItExists)
{
    QTemporaryDir folder;
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("a/b")));
    const QString nested = folder.filePath(QStringLiteral("a/b"));
    rememberProjectDialogDirectory(nested + QStringLiteral("/scene.kvx"));
    EXPECT_EQ(stored(), nested);
    EXPECT_EQ(projectDialogStartDirectory(), nested);

    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(folder.path()));
    rememberProjectDialogDirectory(QStringLiteral("scene.kvx"));
    EXPECT_EQ(stored(), QDir(folder.path()).absolutePath());
    QDir::setCurrent(previous);

    rememberProjectDialogDirectory(folder.filePath(QStringLiteral("removed/scene.kvx")));
    EXPECT_EQ(stored(), QDir(folder.path()).absolutePath());
}

}  // namespace
}  // namespace kestrivan::gui
