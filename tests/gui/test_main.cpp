// Entry of the GUI test executable: every test process gets its own HOME and
// XDG folders, so no test reads or writes the real user's settings, logs or
// crash reports, and a QApplication exists before any test runs.
#include "gui_test_support.h"

#include <QApplication>
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    kestrivan::test::isolateUserFolders();
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr &&
        std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrivan"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrivan3DGS"));
    return RUN_ALL_TESTS();
}
