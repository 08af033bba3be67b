#include "gui/app_theme.h"

#include <QString>
#include <QStringList>

#include <array>
#include <initializer_list>

namespace kestrivan::gui {
namespace {

struct PaletteColour {
    QLatin1StringView placeholder;
    QLatin1StringView code;
};

// Substitution order matters: a name that begins another name comes after it.
constexpr std::array<PaletteColour, 52> kPalette{{
    {QLatin1StringView("@app-bg"), QLatin1StringView("#111418")},
    {QLatin1StringView("@input-bg"), QLatin1StringView("#11161D")},
    {QLatin1StringView("@success-bg"), QLatin1StringView("#4C6254")},
    {QLatin1StringView("@primary-blue-border"), QLatin1StringView("#2B86FF")},
    {QLatin1StringView("@primary-blue"), QLatin1StringView("#1677FF")},
    {QLatin1StringView("@panel-bg"), QLatin1StringView("#171A1F")},
    {QLatin1StringView("@toolbar-bg"), QLatin1StringView("#181B20")},
    {QLatin1StringView("@drop-gradient-end"), QLatin1StringView("#1A1E24")},
    {QLatin1StringView("@blocked-bg"), QLatin1StringView("#1A2028")},
    {QLatin1StringView("@secondary-bg"), QLatin1StringView("#1B1F26")},
    {QLatin1StringView("@button-bg"), QLatin1StringView("#1D2128")},
    {QLatin1StringView("@attention-bg"), QLatin1StringView("#1F3A2A")},
    {QLatin1StringView("@pressed-blue"), QLatin1StringView("#1F5FBF")},
    {QLatin1StringView("@menu-bg"), QLatin1StringView("#1b1e23")},
    {QLatin1StringView("@tree-hover-bg"), QLatin1StringView("#20262F")},
    {QLatin1StringView("@control-bg"), QLatin1StringView("#202832")},
    {QLatin1StringView("@prereq-bg"), QLatin1StringView("#203629")},
    {QLatin1StringView("@border-muted"), QLatin1StringView("#232831")},
    {QLatin1StringView("@drop-gradient-start"), QLatin1StringView("#232832")},
    {QLatin1StringView("@toolbar-hover-bg"), QLatin1StringView("#242A33")},
    {QLatin1StringView("@selection-blue"), QLatin1StringView("#245AA8")},
    {QLatin1StringView("@video-timeline-track"), QLatin1StringView("#102A43")},
    {QLatin1StringView("@icon-hover-bg"), QLatin1StringView("#262b33")},
    {QLatin1StringView("@dialog-hover-bg"), QLatin1StringView("#26313D")},
    {QLatin1StringView("@panel-border"), QLatin1StringView("#2A2F38")},
    {QLatin1StringView("@settings-hover-bg"), QLatin1StringView("#2B3541")},
    {QLatin1StringView("@blocked-border"), QLatin1StringView("#2D3742")},
    {QLatin1StringView("@success-border"), QLatin1StringView("#2EB66F")},
    {QLatin1StringView("@menu-hover-bg"), QLatin1StringView("#2a2f37")},
    {QLatin1StringView("@panel-button-hover-bg"), QLatin1StringView("#2d323b")},
    {QLatin1StringView("@menu-border"), QLatin1StringView("#343943")},
    {QLatin1StringView("@button-hover-border"), QLatin1StringView("#343B46")},
    {QLatin1StringView("@scrollbar-handle-hover"), QLatin1StringView("#4B5665")},
    {QLatin1StringView("@scrollbar-handle"), QLatin1StringView("#343D49")},
    {QLatin1StringView("@control-border"), QLatin1StringView("#354251")},
    {QLatin1StringView("@icon-hover-border"), QLatin1StringView("#363c47")},
    {QLatin1StringView("@drop-border"), QLatin1StringView("#3B424D")},
    {QLatin1StringView("@settings-hover-border"), QLatin1StringView("#8CA4BD")},
    {QLatin1StringView("@settings-border"), QLatin1StringView("#4A5664")},
    {QLatin1StringView("@hover-border"), QLatin1StringView("#5D7692")},
    {QLatin1StringView("@disabled-step-text"), QLatin1StringView("#7D8996")},
    {QLatin1StringView("@disabled-text"), QLatin1StringView("#6F7782")},
    {QLatin1StringView("@text-muted-dark"), QLatin1StringView("#8B949E")},
    {QLatin1StringView("@accent-green"), QLatin1StringView("#8BE6A8")},
    {QLatin1StringView("@arrow-muted"), QLatin1StringView("#8E9CAB")},
    {QLatin1StringView("@text-secondary"), QLatin1StringView("#A7AFBA")},
    {QLatin1StringView("@text-log"), QLatin1StringView("#D8DEE9")},
    {QLatin1StringView("@text-bright"), QLatin1StringView("#E8EDF3")},
    {QLatin1StringView("@success-text"), QLatin1StringView("#EAFFF1")},
    {QLatin1StringView("@screen-title-text"), QLatin1StringView("#f2f4f7")},
    {QLatin1StringView("@text-primary"), QLatin1StringView("#F2F4F8")},
    {QLatin1StringView("@white"), QLatin1StringView("#FFFFFF")},
}};

// ---------------------------------------------------------------------------
// Template pieces. Each is a block of rules; the four sheets below are made
// of them in a fixed order.

constexpr const char* kMainChrome = R"css(
QMainWindow, QWidget[role="appShell"], QWidget[role="topChrome"], QWidget[role="contentArea"] {
    background-color: @app-bg;
}
QWidget {
    color: @text-primary;
    font-size: 14px;
}
QWidget[role="titleBar"] {
    background-color: @panel-bg;
    border-bottom: 1px solid @border-muted;
}
QLabel[role="appTitle"] {
    color: @text-primary;
    font-size: 14px;
    font-weight: 600;
}
QSplitter::handle {
    background-color: @border-muted;
}
QSplitter::handle:hover {
    background-color: @control-border;
}
QWidget[role="workspace"] {
    background-color: @panel-bg;
    border: 1px solid @panel-border;
    border-radius: 8px;
}
QMenuBar {
    background-color: @toolbar-bg;
    border-bottom: 1px solid @border-muted;
    color: @text-primary;
    padding: 0px 10px;
}
QMenuBar::item {
    background: transparent;
    border-radius: 5px;
    padding: 5px 10px;
}
QMenuBar::item:selected {
    background-color: @menu-hover-bg;
}
QMenu {
    background-color: @menu-bg;
    border: 1px solid @menu-border;
    color: @screen-title-text;
}
QMenu::item:selected {
    background-color: @selection-blue;
}
QMenu::item:disabled {
    color: @text-muted-dark;
    background: transparent;
}
QMenu::right-arrow:disabled {
    image: none;
}
)css";

constexpr const char* kDialogControls = R"css(
QDialog {
    background-color: @panel-bg;
    color: @text-primary;
}
QMessageBox {
    background-color: @panel-bg;
}
QMessageBox QLabel {
    background: transparent;
    color: @text-primary;
}
QDialog QPushButton {
    background-color: @control-bg;
    border: 1px solid @control-border;
    border-radius: 6px;
    color: @text-bright;
    min-width: 72px;
    min-height: 28px;
    padding: 4px 12px;
}
QDialog QPushButton:hover {
    background-color: @dialog-hover-bg;
    border: 1px solid @hover-border;
}
QDialog QPushButton:pressed {
    background-color: @pressed-blue;
    border: 1px solid @primary-blue-border;
    color: @white;
}
QDialog QLineEdit, QDialog QComboBox, QDialog QSpinBox, QDialog QDoubleSpinBox {
    background-color: @input-bg;
    border: 1px solid @control-border;
    border-radius: 5px;
    color: @text-primary;
    min-height: 26px;
    padding: 3px 8px;
    selection-background-color: @selection-blue;
    selection-color: @white;
}
QDialog QComboBox::drop-down {
    background-color: @control-bg;
    border: none;
    border-left: 1px solid @control-border;
    width: 22px;
}
QDialog QComboBox QAbstractItemView {
    background-color: @input-bg;
    border: 1px solid @control-border;
    color: @text-primary;
    padding: 0px;
    selection-background-color: @selection-blue;
    selection-color: @white;
    outline: none;
}
QDialog QComboBox QAbstractItemView::item {
    background-color: @input-bg;
    border: none;
    min-height: 24px;
    padding: 2px 6px;
}
QDialog QComboBox QAbstractItemView::item:selected {
    background-color: @selection-blue;
    color: @white;
}
QDialog QWidget[role="gpuApiCell"] {
    background: transparent;
}
QDialog QWidget[role="gpuApiCell"] QComboBox {
    min-height: 20px;
    max-height: 20px;
    padding: 1px 6px;
}
QDialog QTabWidget::pane {
    background-color: @panel-bg;
    border: 1px solid @control-border;
    border-radius: 5px;
    top: -1px;
}
QDialog QTabBar::tab {
    background-color: @toolbar-bg;
    border: 1px solid @control-border;
    color: @text-secondary;
    min-width: 110px;
    padding: 7px 14px;
}
QDialog QTabBar::tab:selected {
    background-color: @panel-bg;
    color: @text-primary;
    border-bottom-color: @panel-bg;
}
QDialog QTabBar::tab:hover:!selected {
    background-color: @dialog-hover-bg;
    color: @text-primary;
}
QDialog QWidget[role="preferencesPage"] {
    background-color: @panel-bg;
    color: @text-primary;
}
QDialog QWidget[role="interactiveCell"] {
    background: transparent;
    border: 1px solid transparent;
    border-radius: 4px;
}
QDialog QWidget[role="interactiveCell"]:hover {
    background-color: @dialog-hover-bg;
    border: 1px solid @hover-border;
}
QDialog QGroupBox {
    background-color: @panel-bg;
    border: 1px solid @control-border;
    border-radius: 6px;
    color: @text-primary;
    margin-top: 10px;
    padding-top: 8px;
}
QDialog QGroupBox::title {
    subcontrol-origin: margin;
    left: 10px;
    padding: 0px 4px;
}
QDialog QTableWidget {
    background-color: @input-bg;
    alternate-background-color: @input-bg;
    border: 1px solid @control-border;
    color: @text-primary;
    gridline-color: @control-border;
    selection-background-color: @selection-blue;
    selection-color: @white;
}
QDialog QHeaderView::section {
    background-color: @toolbar-bg;
    border: none;
    border-right: 1px solid @control-border;
    border-bottom: 1px solid @control-border;
    color: @text-primary;
    padding: 6px;
}
QDialog QCheckBox, QDialog QRadioButton {
    background: transparent;
    color: @text-primary;
    spacing: 6px;
}
QToolTip {
    background-color: @toolbar-bg;
    border: 1px solid @control-border;
    color: @text-primary;
    padding: 5px;
}
)css";

constexpr const char* kToolbarAndProcessingSteps = R"css(QWidget[role="topToolbar"] {
    background-color: @toolbar-bg;
    border-bottom: 1px solid @panel-border;
    border-radius: 0px;
}
QPushButton[kind="toolbarButton"] {
    background-color: @button-bg;
    border: 1px solid @panel-border;
    border-radius: 6px;
    color: @text-primary;
    padding: 6px 12px;
    font-size: 14px;
    min-height: 22px;
}
QPushButton[kind="toolbarButton"][attention="true"] {
    background-color: @attention-bg;
    border: 1px solid @accent-green;
    color: @white;
}
QPushButton[kind="toolbarButton"]:hover {
    background-color: @toolbar-hover-bg;
    border: 1px solid @button-hover-border;
}
QPushButton[kind="toolbarButton"]:pressed {
    background-color: @pressed-blue;
    border: 1px solid @primary-blue;
}
QPushButton[kind="toolbarButton"]:disabled {
    background-color: @toolbar-bg;
    border: 1px solid @border-muted;
    color: @disabled-text;
}
QLabel[role="pipelineArrow"] {
    color: @arrow-muted;
    font-size: 20px;
    font-weight: 500;
}
QLabel[role="pipelineArrow"][highlighted="true"] {
    color: @accent-green;
}
QFrame[role="processingStep"] {
    background-color: @control-bg;
    border: 1px solid @control-border;
    border-radius: 6px;
}
QFrame[role="processingStep"]:hover {
    border: 1px solid @hover-border;
}
QFrame[role="processingStep"][blockedNoInput="true"] {
    background-color: @blocked-bg;
    border: 1px solid @blocked-border;
}
QFrame[role="processingStep"][hasResult="true"] {
    background-color: @success-bg;
    border: 1px solid @success-border;
}
QFrame[role="processingStep"][prerequisiteHover="true"] {
    background-color: @prereq-bg;
    border: 1px solid @accent-green;
}
QPushButton[kind="processingStepMainButton"] {
    background: transparent;
    border: none;
    color: @text-bright;
    padding: 0px 6px;
    text-align: left;
}
QFrame[role="processingStep"][blockedNoInput="true"] QPushButton[kind="processingStepMainButton"] {
    color: @disabled-step-text;
}
QFrame[role="processingStep"][hasResult="true"] QPushButton[kind="processingStepMainButton"],
QFrame[role="processingStep"][prerequisiteHover="true"] QPushButton[kind="processingStepMainButton"] {
    color: @white;
}
QPushButton[kind="processingStepSettingsButton"] {
    background: transparent;
    border: 1px solid @settings-border;
    border-radius: 5px;
    padding: 2px;
}
QPushButton[kind="processingStepSettingsButton"]:hover {
    background-color: @settings-hover-bg;
    border: 1px solid @settings-hover-border;
}
QPushButton[kind="iconToolbarButton"] {
    background: transparent;
    border: 1px solid transparent;
    border-radius: 5px;
    padding: 0px;
    min-width: 32px;
    max-width: 32px;
    min-height: 32px;
    max-height: 32px;
}
QPushButton[kind="iconToolbarButton"]:hover {
    background-color: @icon-hover-bg;
    border: 1px solid @icon-hover-border;
}
)css";

constexpr const char* kVideoPlayerControls = R"css(
QPushButton[kind="videoPlayerIconControl"] {
    background-color: @button-bg;
    border: 1px solid @control-border;
    border-radius: 6px;
    color: @text-primary;
    min-width: 36px;
    max-width: 36px;
    min-height: 36px;
    max-height: 36px;
    padding: 0px;
}
QPushButton[kind="videoPlayerIconControl"]:hover {
    background-color: @toolbar-hover-bg;
    border: 1px solid @hover-border;
}
QPushButton[kind="videoPlayerIconControl"]:pressed {
    background-color: @pressed-blue;
    border: 1px solid @primary-blue-border;
}
QPushButton[kind="videoPlayerIconControl"]:disabled {
    background-color: @toolbar-bg;
    border: 1px solid @border-muted;
    color: @disabled-text;
}
QComboBox[kind="videoPlayerControl"] {
    background-color: @input-bg;
    border: 1px solid @control-border;
    border-radius: 6px;
    color: @text-primary;
    min-height: 24px;
    padding: 5px 30px 5px 10px;
}
QComboBox[kind="videoPlayerControl"]:hover {
    border: 1px solid @hover-border;
}
QComboBox[kind="videoPlayerControl"]:disabled {
    background-color: @toolbar-bg;
    border: 1px solid @border-muted;
    color: @disabled-text;
}
QComboBox[kind="videoPlayerControl"]::drop-down {
    background-color: @control-bg;
    border: none;
    border-left: 1px solid @control-border;
    border-top-right-radius: 5px;
    border-bottom-right-radius: 5px;
    width: 24px;
}
QComboBox[kind="videoPlayerControl"] QAbstractItemView {
    background-color: @menu-bg;
    border: 1px solid @menu-border;
    color: @text-primary;
    selection-background-color: @selection-blue;
}
QSlider[kind="videoPlayerTimeline"] {
    background: rgba(0, 0, 0, 0);
    border: none;
    min-height: 24px;
    padding: 0px;
}
QLabel[kind="videoPlayerActionOverlay"] {
    background-color: rgba(4, 10, 18, 180);
    border: 1px solid @hover-border;
    border-radius: 52px;
    color: @white;
    font-size: 46px;
    font-weight: 600;
}
)css";

constexpr const char* kActionButtons = R"css(QPushButton[kind="primaryButton"] {
    background-color: @primary-blue;
    border: 1px solid @primary-blue-border;
    border-radius: 7px;
    color: white;
    font-size: 15px;
    font-weight: 500;
    padding: 0px 22px;
    min-width: 340px;
    max-width: 340px;
    min-height: 46px;
    max-height: 46px;
}
QPushButton[kind="primaryButton"]:hover {
    background-color: @primary-blue-border;
}
QPushButton[kind="secondaryButton"] {
    background-color: @secondary-bg;
    border: 1px solid @button-hover-border;
    border-radius: 6px;
    color: @text-primary;
    font-size: 14px;
    padding: 0px 20px;
    min-width: 270px;
    max-width: 270px;
    min-height: 40px;
    max-height: 40px;
}
QPushButton[kind="secondaryButton"]:hover {
    background-color: @border-muted;
}
QPushButton[kind="panelButton"] {
    background-color: @button-bg;
    border: 1px solid @panel-border;
    border-radius: 5px;
    color: @text-primary;
    padding: 3px 10px;
    text-align: left;
    min-height: 20px;
    max-height: 26px;
}
QPushButton[kind="panelButton"]:hover {
    background-color: @panel-button-hover-bg;
}
QPushButton[kind="panelOverlayButton"] {
    background-color: rgba(23, 26, 31, 0.85);
    border: 1px solid @panel-border;
    border-radius: 6px;
    color: @text-primary;
    font-size: 13px;
    padding: 4px 10px;
}
QPushButton[kind="panelOverlayButton"]:hover {
    background-color: rgba(42, 47, 55, 0.9);
}
)css";

constexpr const char* kPanelsAndInspector = R"css(QFrame[role="panel"], QWidget[role="panel"] {
    background-color: @panel-bg;
    border: 1px solid @panel-border;
    border-radius: 8px;
}
QWidget[role="panelHeader"] {
    background-color: @button-bg;
    border-bottom: 1px solid @panel-border;
    border-top-left-radius: 8px;
    border-top-right-radius: 8px;
    min-height: 32px;
    max-height: 32px;
}
QWidget[role="panelBody"] {
    background-color: @panel-bg;
    border-bottom-left-radius: 8px;
    border-bottom-right-radius: 8px;
}
QLabel[role="panelTitle"] {
    color: @text-primary;
    font-size: 13px;
    font-weight: 600;
}
QLabel[role="inspectorSectionHeader"] {
    color: @accent-green;
    font-size: 12px;
    font-weight: 650;
    padding-top: 12px;
    padding-bottom: 3px;
    border-bottom: 1px solid @panel-border;
}
QLabel[role="inspectorColumnHeader"] {
    color: @primary-blue-border;
    font-size: 12px;
    font-weight: 600;
    padding-top: 8px;
    border-bottom: 1px solid @panel-border;
}
QLabel[role="inspectorKey"] {
    color: @text-muted-dark;
    font-size: 13px;
}
QLabel[role="inspectorValue"] {
    color: @text-primary;
    font-size: 13px;
}
QComboBox[role="inspectorEditor"], QLineEdit[role="inspectorEditor"] {
    background-color: @input-bg;
    border: 1px solid @control-border;
    border-radius: 5px;
    color: @text-primary;
    min-height: 24px;
    padding: 2px 8px;
    selection-background-color: @selection-blue;
    selection-color: @white;
}
QComboBox[role="inspectorEditor"]:hover, QLineEdit[role="inspectorEditor"]:hover,
QComboBox[role="inspectorEditor"]:focus, QLineEdit[role="inspectorEditor"]:focus {
    border: 1px solid @hover-border;
}
QComboBox[role="inspectorEditor"]::drop-down {
    background-color: @control-bg;
    border: none;
    border-left: 1px solid @control-border;
    width: 22px;
}
QComboBox[role="inspectorEditor"] QAbstractItemView {
    background-color: @input-bg;
    border: 1px solid @control-border;
    color: @text-primary;
    selection-background-color: @selection-blue;
    selection-color: @white;
}
QWidget[role="timeMomentTimeline"] {
    background-color: @button-bg;
    border: 1px solid @control-border;
    border-radius: 8px;
}
QLabel[kind="timeMomentHeading"] {
    color: @text-muted-dark;
    font-size: 9px;
    font-weight: 600;
}
QLabel[kind="timeMomentValue"] {
    color: @text-bright;
    font-size: 14px;
    font-weight: 600;
}
QSpinBox[kind="timeMomentCounter"] {
    background-color: @input-bg;
    border: 1px solid @control-border;
    border-radius: 8px;
    color: @text-secondary;
    font-size: 10px;
    padding: 0px 5px;
    min-height: 18px;
    max-height: 18px;
}
QToolButton[kind="timeMomentPlayback"] {
    background-color: @control-bg;
    border: 1px solid @control-border;
    border-radius: 15px;
    color: @text-primary;
    font-size: 12px;
    font-weight: 600;
    padding: 0px;
}
QToolButton[kind="timeMomentPlayback"]:hover {
    background-color: @toolbar-hover-bg;
    border: 1px solid @hover-border;
}
QToolButton[kind="timeMomentPlayback"][playing="true"] {
    background-color: @pressed-blue;
    border: 1px solid @primary-blue-border;
}
QToolButton[kind="timeMomentSettings"] {
    background-color: @control-bg;
    border: 1px solid @control-border;
    border-radius: 8px;
    padding: 2px;
}
QToolButton[kind="timeMomentSettings"]:hover {
    background-color: @toolbar-hover-bg;
    border: 1px solid @hover-border;
}
QToolButton[kind="timeMomentSettings"]:pressed {
    background-color: @pressed-blue;
    border: 1px solid @primary-blue-border;
}
)css";

constexpr const char* kDropZoneAndScreenTexts = R"css(QFrame[role="dropZone"] {
    background: qradialgradient(cx: 0.5, cy: 0.35, radius: 0.82, fx: 0.5, fy: 0.35,
        stop: 0 @drop-gradient-start, stop: 0.58 @button-bg, stop: 1 @drop-gradient-end);
    border: none;
    border-radius: 10px;
}
QFrame[role="dropZone"][attention="true"] {
    border: 1px dashed @accent-green;
    background: rgba(139, 230, 168, 0.06);
}
QLabel[role="heroTitle"] {
    color: @text-primary;
    font-size: 30px;
    font-weight: 700;
}
QLabel[role="heroSubtitle"] {
    color: @text-secondary;
    font-size: 16px;
}
QLabel[role="mutedText"] {
    color: @text-secondary;
    font-size: 14px;
}
QLabel[role="hintText"] {
    color: @text-muted-dark;
    font-size: 13px;
}
QLabel[role="screenTitle"] {
    color: @screen-title-text;
    font-size: 22px;
    font-weight: 650;
}
)css";

constexpr const char* kTreeAndTextViews = R"css(QTreeView {
    background-color: @panel-bg;
    border: none;
    color: @text-primary;
    font-size: 13px;
    selection-background-color: rgba(22, 119, 255, 46);
    selection-color: @white;
}
QTreeView::item {
    border-radius: 4px;
    min-height: 27px;
    padding: 3px 8px;
}
QTreeView::item:hover {
    background-color: @tree-hover-bg;
}
QTreeView::item:selected {
    background-color: rgba(22, 119, 255, 46);
    color: @text-primary;
}
QLineEdit[role="projectTreeRenameEditor"] {
    background-color: @input-bg;
    border: 1px solid @control-border;
    color: @text-primary;
    padding: 2px 4px;
    selection-background-color: @selection-blue;
    selection-color: @white;
}
QTextEdit, QPlainTextEdit {
    background-color: @panel-bg;
    border: none;
    color: @text-log;
    font-size: 13px;
    selection-background-color: rgba(22, 119, 255, 72);
    selection-color: @white;
}
)css";

constexpr const char* kScrollBarsAndToolButtons = R"css(QScrollBar:vertical {
    background-color: @input-bg;
    border: none;
    width: 12px;
    margin: 0px;
}
QScrollBar::handle:vertical {
    background-color: @scrollbar-handle;
    border-radius: 5px;
    min-height: 28px;
    margin: 2px;
}
QScrollBar::handle:vertical:hover {
    background-color: @scrollbar-handle-hover;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical,
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical {
    background: transparent;
    border: none;
    height: 0px;
}
QScrollBar:horizontal {
    background-color: @input-bg;
    border: none;
    height: 12px;
    margin: 0px;
}
QScrollBar::handle:horizontal {
    background-color: @scrollbar-handle;
    border-radius: 5px;
    min-width: 28px;
    margin: 2px;
}
QScrollBar::handle:horizontal:hover {
    background-color: @scrollbar-handle-hover;
}
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal,
QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal {
    background: transparent;
    border: none;
    width: 0px;
}
QToolButton {
    background: transparent;
    border: none;
    color: @text-primary;
    padding: 0px 10px;
    text-align: left;
}
QToolButton:hover {
    background-color: @toolbar-hover-bg;
}
)css";

constexpr const char* kHelpButton = R"css(QToolButton[role="tooltipHelpButton"] {
    background: transparent;
    border: none;
    border-radius: 8px;
    color: @text-secondary;
    font-size: 12px;
    font-weight: 650;
    min-width: 16px;
    max-width: 16px;
    min-height: 16px;
    max-height: 16px;
    padding: 0px;
    text-align: center;
}
QToolButton[role="tooltipHelpButton"]:hover {
    background-color: @toolbar-hover-bg;
    color: @text-primary;
}
)css";

constexpr const char* kDialogBase = R"css(QDialog {
    background-color: @panel-bg;
    color: @text-primary;
}
QLabel {
    color: @text-primary;
}
QListWidget {
    background-color: @input-bg;
    border: 1px solid @button-hover-border;
    border-radius: 5px;
    color: @text-primary;
    selection-background-color: @selection-blue;
    selection-color: @white;
    padding: 4px;
}
QListWidget::item {
    min-height: 26px;
    padding: 4px 8px;
    border-radius: 4px;
}
QListWidget::item:hover {
    background-color: @toolbar-hover-bg;
}
QListWidget::item:selected {
    background-color: @selection-blue;
    color: @white;
}
QPushButton {
    background-color: @control-bg;
    border: 1px solid @control-border;
    border-radius: 6px;
    color: @text-bright;
    min-height: 28px;
    padding: 4px 12px;
}
QPushButton:hover {
    background-color: @dialog-hover-bg;
    border: 1px solid @hover-border;
}
QPushButton:disabled {
    background-color: @toolbar-bg;
    border: 1px solid @border-muted;
    color: @disabled-text;
}
QPushButton[kind="primaryButton"] {
    background-color: @primary-blue;
    border-color: @primary-blue-border;
    color: @white;
}
QPushButton[kind="secondaryButton"] {
    background-color: @secondary-bg;
    border-color: @button-hover-border;
    color: @text-primary;
}
)css";

constexpr const char* kProcessingDialog = R"css(
QDialog[role="processingDialog"] {
    background-color: @panel-bg;
    color: @text-primary;
}
QScrollArea[role="processingBodyScroll"], QWidget[role="processingBody"] {
    background-color: @panel-bg;
    border: none;
}
QLabel[role="processingDialogTitle"] {
    color: @text-primary;
    font-size: 16px;
    font-weight: 650;
}
QLabel[role="processingStageCurrent"] {
    color: @text-secondary;
    font-size: 14px;
    font-weight: 600;
}
QFrame[role="processingStageCard"] {
    background-color: @secondary-bg;
    border: 1px solid @panel-border;
    border-radius: 7px;
}
QFrame[role="processingStageCard"] QLabel {
    border: none;
    background: transparent;
}
QLabel[role="processingStageItem"] {
    color: @text-secondary;
    font-size: 13px;
    padding: 2px 0px;
}
QLabel[role="processingStageItem"][stageState="completed"] {
    color: @accent-green;
}
QLabel[role="processingStageItem"][stageState="current"] {
    color: @text-primary;
    font-weight: 650;
}
QProgressBar {
    background-color: @input-bg;
    border: 1px solid @control-border;
    border-radius: 6px;
    color: @text-primary;
    min-height: 22px;
    text-align: center;
}
QProgressBar::chunk {
    background-color: @success-border;
    border-radius: 5px;
}
QProgressBar[role="processingThinProgress"] {
    background-color: @input-bg;
    border: none;
    border-radius: 2px;
    min-height: 5px;
    max-height: 5px;
}
QProgressBar[role="processingThinProgress"]::chunk {
    background-color: @accent-green;
    border-radius: 2px;
}
QWidget[role="processingTimingRow"] QLabel {
    color: @text-secondary;
    font-size: 12px;
}
QLabel[processingState="active"], QLabel[processingState="completed"] {
    color: @accent-green;
    font-weight: 700;
}
QLabel[processingState="pending"], QLabel[processingState="canceled"] {
    color: @text-secondary;
}
QToolButton {
    background: transparent;
    border: none;
    color: @text-primary;
    padding: 0px 6px;
    text-align: left;
}
QToolButton:hover {
    background-color: @toolbar-hover-bg;
}
QPushButton {
    background-color: @control-bg;
    border: 1px solid @control-border;
    border-radius: 6px;
    color: @text-bright;
    min-height: 28px;
    padding: 4px 12px;
}
QPushButton:hover {
    background-color: @dialog-hover-bg;
    border: 1px solid @hover-border;
}
QTextEdit, QPlainTextEdit {
    background-color: @input-bg;
    border: 1px solid @control-border;
    border-radius: 6px;
    color: @text-log;
    font-size: 13px;
}
)css";

constexpr const char* kProcessingSettingsDialog = R"css(
QDialog[role="processingSettingsDialog"], QScrollArea, QScrollArea > QWidget > QWidget {
    background-color: @panel-bg;
    color: @text-primary;
}
QLabel[role="settingsDialogTitle"] {
    color: @text-primary;
    font-size: 16px;
    font-weight: 650;
    padding-bottom: 6px;
}
QLabel[role="reachableSplatsValue"] {
    color: @text-bright;
    font-weight: 600;
}
QLabel[role="settingsHint"], QLabel[role="temporalScopeStatus"] {
    color: @text-secondary;
    font-size: 11px;
}
QLabel[role="temporalScopeStatus"][temporalScopeInvalid="true"] {
    color: #ff6b6b;
}
QFrame[role="vramEstimateCard"] {
    background-color: @secondary-bg;
    border: 1px solid @panel-border;
    border-radius: 8px;
}
QLabel[role="vramEstimateTitle"] {
    color: @text-secondary;
    font-size: 12px;
    font-weight: 600;
}
QLabel[role="vramEstimateValue"] {
    color: @accent-green;
    font-size: 12px;
    font-weight: 600;
}
QLabel[role="vramEstimateValue"][vramState="low-headroom"] {
    color: #e5c24b;
}
QLabel[role="vramEstimateValue"][vramState="insufficient"],
QLabel[role="vramEstimateValue"][vramState="invalid-primary"] {
    color: #ff6b6b;
}
QLabel[role="vramEstimateValue"][vramState="unavailable"] {
    color: #e5a84b;
}
QLabel[role="vramCapacityText"], QLabel[role="vramHeadroomText"] {
    color: @text-secondary;
    font-size: 12px;
}
QWidget[role="settingsSection"] {
    background-color: @secondary-bg;
    border: 1px solid @panel-border;
    border-radius: 7px;
}
QWidget[role="settingsSectionContent"] {
    background: transparent;
    border: none;
}
QToolButton[role="settingsSectionToggle"] {
    background: transparent;
    border: none;
    color: @text-bright;
    font-size: 13px;
    font-weight: 600;
    padding: 3px 5px;
    text-align: left;
}
QToolButton[role="settingsSectionToggle"]:hover {
    color: @accent-green;
}
QLabel {
    color: @text-log;
    font-size: 13px;
}
QCheckBox {
    color: @text-log;
    spacing: 8px;
}
QCheckBox::indicator {
    width: 16px;
    height: 16px;
    border: 1px solid @settings-border;
    border-radius: 4px;
    background-color: @input-bg;
}
QCheckBox::indicator:checked {
    background-color: @success-border;
    border: 1px solid @accent-green;
}
)css";

constexpr const char* kSettingsInputs = R"css(QLineEdit, QComboBox, QSpinBox, QDoubleSpinBox {
    background-color: @input-bg;
    border: 1px solid @control-border;
    border-radius: 6px;
    color: @text-primary;
    min-height: 28px;
    padding: 2px 8px;
    selection-background-color: @selection-blue;
}
QLineEdit:hover, QComboBox:hover, QSpinBox:hover, QDoubleSpinBox:hover {
    border: 1px solid @hover-border;
}
QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QDoubleSpinBox:focus {
    border: 1px solid @accent-green;
}
QLineEdit[temporalScopeInvalid="true"], QComboBox[temporalScopeInvalid="true"],
QSpinBox[temporalScopeInvalid="true"], QDoubleSpinBox[temporalScopeInvalid="true"] {
    border: 1px solid #ff6b6b;
    color: #ff6b6b;
}
QComboBox::drop-down,
QSpinBox::up-button, QSpinBox::down-button,
QDoubleSpinBox::up-button, QDoubleSpinBox::down-button {
    background-color: @control-bg;
    border: none;
    border-left: 1px solid @control-border;
    width: 22px;
}
QComboBox QAbstractItemView {
    background-color: @panel-bg;
    border: 1px solid @control-border;
    color: @text-primary;
    selection-background-color: @selection-blue;
}
)css";

constexpr const char* kSettingsButtons = R"css(QDialogButtonBox {
    padding-top: 10px;
}
QPushButton {
    background-color: @control-bg;
    border: 1px solid @control-border;
    border-radius: 6px;
    color: @text-bright;
    min-height: 28px;
    padding: 4px 12px;
}
QPushButton:hover {
    background-color: @dialog-hover-bg;
    border: 1px solid @hover-border;
}
QPushButton[kind="settingsSave"] {
    background-color: @pressed-blue;
    border-color: @primary-blue-border;
    color: @white;
}
QPushButton[kind="settingsSaveRun"] {
    background-color: @success-bg;
    border-color: @success-border;
    color: @success-text;
}
QPushButton[kind="settingsReset"] {
    color: @text-log;
}
QPushButton[kind="settingsCancel"] {
    color: @text-secondary;
}
)css";

QString themedSheet(std::initializer_list<const char*> pieces)
{
    QStringList parts;
    parts.reserve(static_cast<qsizetype>(pieces.size()));
    for (const char* piece : pieces) {
        parts.append(QString::fromUtf8(piece));
    }
    return applyThemePalette(parts.join(QLatin1Char('\n')));
}

QColor colourOf(QLatin1StringView placeholder)
{
    for (const PaletteColour& colour : kPalette) {
        if (colour.placeholder == placeholder) {
            return QColor::fromString(colour.code);
        }
    }
    return {};
}

} // namespace

QString applyThemePalette(const QString& templateText)
{
    QString result = templateText;
    for (const PaletteColour& colour : kPalette) {
        result.replace(colour.placeholder, colour.code, Qt::CaseSensitive);
    }
    return result;
}

QString mainWindowStyleSheet()
{
    return themedSheet({kMainChrome, kDialogControls, kToolbarAndProcessingSteps, kVideoPlayerControls,
                        kActionButtons, kPanelsAndInspector, kDropZoneAndScreenTexts, kTreeAndTextViews,
                        kScrollBarsAndToolButtons, kHelpButton});
}

QString dialogStyleSheet()
{
    return themedSheet({kDialogBase, kScrollBarsAndToolButtons});
}

QString processingDialogStyleSheet()
{
    return themedSheet({kProcessingDialog, kHelpButton, kScrollBarsAndToolButtons});
}

QString processingSettingsStyleSheet()
{
    return themedSheet({kProcessingSettingsDialog, kSettingsInputs, kSettingsButtons, kHelpButton,
                        kScrollBarsAndToolButtons});
}

TimelineSliderColors timelineSliderColors()
{
    return TimelineSliderColors{
        colourOf(QLatin1StringView("@video-timeline-track")),
        colourOf(QLatin1StringView("@selection-blue")),
        colourOf(QLatin1StringView("@text-secondary")),
        colourOf(QLatin1StringView("@control-bg")),
    };
}

} // namespace kestrivan::gui
