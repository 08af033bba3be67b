#include "gui/app_theme.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

namespace kestrivan::gui {
namespace {

struct PaletteRow {
    const char* placeholder;
    const char* code;
};

// The palette as the rest of the interface relies on it.
constexpr std::array<PaletteRow, 52> kExpectedPalette{{
    {"@app-bg", "#111418"},
    {"@input-bg", "#11161D"},
    {"@success-bg", "#4C6254"},
    {"@primary-blue-border", "#2B86FF"},
    {"@primary-blue", "#1677FF"},
    {"@panel-bg", "#171A1F"},
    {"@toolbar-bg", "#181B20"},
    {"@drop-gradient-end", "#1A1E24"},
    {"@blocked-bg", "#1A2028"},
    {"@secondary-bg", "#1B1F26"},
    {"@button-bg", "#1D2128"},
    {"@attention-bg", "#1F3A2A"},
    {"@pressed-blue", "#1F5FBF"},
    {"@menu-bg", "#1b1e23"},
    {"@tree-hover-bg", "#20262F"},
    {"@control-bg", "#202832"},
    {"@prereq-bg", "#203629"},
    {"@border-muted", "#232831"},
    {"@drop-gradient-start", "#232832"},
    {"@toolbar-hover-bg", "#242A33"},
    {"@selection-blue", "#245AA8"},
    {"@video-timeline-track", "#102A43"},
    {"@icon-hover-bg", "#262b33"},
    {"@dialog-hover-bg", "#26313D"},
    {"@panel-border", "#2A2F38"},
    {"@settings-hover-bg", "#2B3541"},
    {"@blocked-border", "#2D3742"},
    {"@success-border", "#2EB66F"},
    {"@menu-hover-bg", "#2a2f37"},
    {"@panel-button-hover-bg", "#2d323b"},
    {"@menu-border", "#343943"},
    {"@button-hover-border", "#343B46"},
    {"@scrollbar-handle-hover", "#4B5665"},
    {"@scrollbar-handle", "#343D49"},
    {"@control-border", "#354251"},
    {"@icon-hover-border", "#363c47"},
    {"@drop-border", "#3B424D"},
    {"@settings-hover-border", "#8CA4BD"},
    {"@settings-border", "#4A5664"},
    {"@hover-border", "#5D7692"},
    {"@disabled-step-text", "#7D8996"},
    {"@disabled-text", "#6F7782"},
    {"@text-muted-dark", "#8B949E"},
    {"@accent-green", "#8BE6A8"},
    {"@arrow-muted", "#8E9CAB"},
    {"@text-secondary", "#A7AFBA"},
    {"@text-log", "#D8DEE9"},
    {"@text-bright", "#E8EDF3"},
    {"@success-text", "#EAFFF1"},
    {"@screen-title-text", "#f2f4f7"},
    {"@text-primary", "#F2F4F8"},
    {"@white", "#FFFFFF"},
}};

QString allSheets()
{
    return mainWindowStyleSheet() + dialogStyleSheet() + processingDialogStyleSheet() +
           processingSettingsStyleSheet();
}

TEST(AppThemeTest, EveryPlaceholderMapsToItsCode)
{
    for (const PaletteRow& row : kExpectedPalette) {
        EXPECT_EQ(applyThemePalette(QString::fromLatin1(row.placeholder)).toStdString(), row.code)
            << row.placeholder;
    }
}

TEST(AppThemeTest, LongerNamesAreNotCutByTheirPrefixes)
{
    EXPECT_EQ(applyThemePalette(QStringLiteral("border: 1px solid @primary-blue-border;")),
              QStringLiteral("border: 1px solid #2B86FF;"));
    EXPECT_EQ(applyThemePalette(QStringLiteral("@scrollbar-handle-hover @scrollbar-handle")),
              QStringLiteral("#4B5665 #343D49"));
}

TEST(AppThemeTest, TextWithoutPlaceholdersIsUnchanged)
{
    const QString text = QStringLiteral("color: white; background: rgba(0, 0, 0, 0); @Panel-BG");
    EXPECT_EQ(applyThemePalette(text), text); // case-sensitive: "@Panel-BG" names nothing
}

TEST(AppThemeTest, FinishedSheetsHoldNoPlaceholders)
{
    const std::pair<const char*, QString> sheets[] = {
        {"main window", mainWindowStyleSheet()},
        {"dialog", dialogStyleSheet()},
        {"processing dialog", processingDialogStyleSheet()},
        {"processing settings", processingSettingsStyleSheet()},
    };
    for (const auto& [name, sheet] : sheets) {
        EXPECT_FALSE(sheet.isEmpty()) << name;
        EXPECT_FALSE(sheet.contains(QLatin1Char('@'))) << name;
    }
}

TEST(AppThemeTest, EveryColourButTwoIsUsedByTheSheets)
{
    const QString sheets = allSheets();
    for (const PaletteRow& row : kExpectedPalette) {
        const std::string name = row.placeholder;
        const bool unused = name == "@drop-border" || name == "@video-timeline-track";
        EXPECT_EQ(sheets.contains(QString::fromLatin1(row.code)), !unused) << name;
    }
}

TEST(AppThemeTest, SheetsAreRebuiltIdenticallyOnEveryCall)
{
    EXPECT_EQ(mainWindowStyleSheet(), mainWindowStyleSheet());
    // The main window sheet is ten pieces, the help button among them.
    EXPECT_TRUE(mainWindowStyleSheet().contains(QStringLiteral("QToolButton[role=\"tooltipHelpButton\"]")));
    EXPECT_FALSE(dialogStyleSheet().contains(QStringLiteral("tooltipHelpButton")));
    EXPECT_TRUE(processingDialogStyleSheet().startsWith(QLatin1Char('\n')));
    EXPECT_TRUE(processingSettingsStyleSheet().startsWith(QLatin1Char('\n')));
    EXPECT_TRUE(dialogStyleSheet().startsWith(QStringLiteral("QDialog {")));
}

TEST(AppThemeTest, TimelineSliderColours)
{
    const TimelineSliderColors colours = timelineSliderColors();
    EXPECT_EQ(colours.track, QColor(0x10, 0x2A, 0x43));
    EXPECT_EQ(colours.progress, QColor(0x24, 0x5A, 0xA8));
    EXPECT_EQ(colours.handleFill, QColor(0xA7, 0xAF, 0xBA));
    EXPECT_EQ(colours.handleOutline, QColor(0x20, 0x28, 0x32));
}

// Collects Qt warnings while a style sheet is applied, so that a rule Qt
// cannot parse shows up as a failure instead of a silently unstyled widget.
class WarningCollector {
public:
    WarningCollector() { previous_ = qInstallMessageHandler(&WarningCollector::handler); }
    ~WarningCollector() { qInstallMessageHandler(previous_); }
    static QStringList& warnings()
    {
        static QStringList list;
        return list;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        if (type != QtDebugMsg && type != QtInfoMsg) {
            warnings().append(message);
        }
    }
    QtMessageHandler previous_ = nullptr;
};

TEST(AppThemeTest, QtParsesEverySheet)
{
    for (const QString& sheet :
         {mainWindowStyleSheet(), dialogStyleSheet(), processingDialogStyleSheet(), processingSettingsStyleSheet()}) {
        WarningCollector::warnings().clear();
        {
            WarningCollector collector;
            QWidget host;
            auto* button = new QPushButton(QStringLiteral("x"), &host);
            host.setStyleSheet(sheet);
            host.ensurePolished();
            button->ensurePolished();
        }
        EXPECT_TRUE(WarningCollector::warnings().isEmpty())
            << WarningCollector::warnings().join(QLatin1Char('\n')).toStdString();
    }
}

TEST(AppThemeTest, PrimaryButtonSizeComesFromTheMainWindowSheetOnly)
{
    struct Case {
        const char* name;
        QString sheet;
        bool fixedSize;
    };
    const Case cases[] = {
        {"main window", mainWindowStyleSheet(), true},
        {"dialog", dialogStyleSheet(), false},
    };
    for (const Case& c : cases) {
        QWidget host;
        host.setStyleSheet(c.sheet);
        auto* button = new QPushButton(QStringLiteral("Recover"), &host);
        button->setProperty("kind", QStringLiteral("primaryButton"));
        button->ensurePolished();
        // Style sheet sizes are content sizes: padding 0 22 and a 1-pixel
        // border come on top of 340 by 46.
        const QSize fixed(340 + 2 * 22 + 2, 46 + 2);
        if (c.fixedSize) {
            EXPECT_EQ(button->minimumSize(), fixed) << c.name;
            EXPECT_EQ(button->maximumSize(), fixed) << c.name;
        } else {
            EXPECT_NE(button->minimumSize(), fixed) << c.name;
            EXPECT_NE(button->maximumSize(), fixed) << c.name;
        }
    }
}

// The colour at the middle of the frame's left edge area (inside the border,
// away from the button).
QColor frameFill(QFrame& frame)
{
    const QImage image = frame.grab().toImage();
    return image.pixelColor(4, image.height() / 2);
}

TEST(AppThemeTest, ProcessingStepStatesColourFrameAndMainButton)
{
    struct Case {
        const char* property;
        const char* fill;
        const char* buttonText;
    };
    const Case cases[] = {
        {nullptr, "#202832", "#E8EDF3"},
        {"hasResult", "#4C6254", "#FFFFFF"},
        {"blockedNoInput", "#1A2028", "#7D8996"},
        {"prerequisiteHover", "#203629", "#FFFFFF"},
    };
    for (const Case& c : cases) {
        QWidget host;
        host.setStyleSheet(mainWindowStyleSheet());
        auto* frame = new QFrame(&host);
        frame->setProperty("role", QStringLiteral("processingStep"));
        if (c.property != nullptr) {
            frame->setProperty(c.property, QStringLiteral("true"));
        }
        auto* layout = new QHBoxLayout(frame);
        layout->setContentsMargins(20, 6, 6, 6);
        auto* button = new QPushButton(QStringLiteral("Train Splats"), frame);
        button->setProperty("kind", QStringLiteral("processingStepMainButton"));
        layout->addWidget(button);
        frame->resize(200, 40);
        host.resize(220, 60);
        host.ensurePolished();
        button->ensurePolished();
        const std::string name = c.property != nullptr ? c.property : "plain";
        EXPECT_EQ(frameFill(*frame).name(QColor::HexRgb).toUpper().toStdString(), c.fill) << name;
        EXPECT_EQ(button->palette().color(QPalette::ButtonText).name(QColor::HexRgb).toUpper().toStdString(),
                  c.buttonText)
            << name;
    }
}

} // namespace
} // namespace kestrivan::gui
