#include "gui/startup_recovery_dialog.h"

#include "recovery_modal_driver.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace sfs = std::filesystem;
using kestrivan::gui::StartupRecoveryChoice;
using kestrivan::gui::StartupRecoveryDialog;
using kestrivan::store::AssetIntegrityIssue;
using kestrivan::store::AssetIntegrityIssueKind;
using kestrivan::store::WorkingRecoveryOffer;
using kestrivan::test::ModalDriver;

WorkingRecoveryOffer sampleOffer()
{
    WorkingRecoveryOffer offer;
    offer.projectUuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    offer.projectFilePath = "/home/ana/scans/Garden.kvx";
    offer.filesPath = "/home/ana/scans/Garden_files";
    offer.tempSessionPath = "/home/ana/.local/share/Kestrivan/Kestrivan3DGS/work/uuid/00000042";
    offer.sessionId = "00000042";
    offer.lastUpdatedUtc = "2024-05-01T10:00:00Z";
    offer.workingGeneration = 12;
    offer.completedProductKinds = {"media-catalog", "camera-catalog", "feature-set"};
    offer.allAssetsAvailable = true;
    return offer;
}

WorkingRecoveryOffer damagedOffer()
{
    WorkingRecoveryOffer offer = sampleOffer();
    offer.projectFilePath.clear();
    offer.filesPath.clear();
    offer.lastUpdatedUtc.clear();
    offer.sessionId = "0007";
    offer.tempSessionPath = "/tmp/work/uuid/0007";
    offer.allAssetsAvailable = false;
    offer.missingCount = 1;
    offer.integrityIssues = {{AssetIntegrityIssueKind::Missing, "assets/features/f1.qdkp", "file does not exist"}};
    return offer;
}

template <typename T>
T* child(QWidget* dialog, const char* name)
{
    auto* widget = dialog->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

QPushButton* button(QWidget* dialog, const char* name)
{
    return child<QPushButton>(dialog, name);
}

ModalDriver::Step click(const char* name)
{
    return [name](QWidget* dialog) {
        auto* target = button(dialog, name);
        ASSERT_NE(target, nullptr);
        target->click();
    };
}

ModalDriver::Step pressEscape()
{
    return [](QWidget* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); };
}

ModalDriver::Step selectRow(int row)
{
    return [row](QWidget* dialog) { child<QListWidget>(dialog, "kestrivan.startup_recovery.offer_list")->setCurrentRow(row); };
}

TEST(StartupRecoverySummaryTest, SummarisesCompletedWork)
{
    struct Case {
        std::vector<std::string> kinds;
        std::uint64_t splats;
        const char* expected;
    };
    const Case cases[] = {
        {{}, 0, "project metadata only"},
        {{}, 2, "2 Gaussian Splat object(s)"},
        {{"media-catalog", "media-catalog-masks"}, 0, "photos/media catalog"},
        {{"media-catalog", "", "camera-catalog", "feature-set", "match-bundle", "alignment", "depth-maps"},
         1,
         "photos/media catalog, calibration groups, features and descriptors, matches, Alignment, depth-maps, "
         "1 Gaussian Splat object(s)"},
        {{"depth-maps", "depth-maps", "Alignment", "alignment"}, 0, "depth-maps, Alignment"},
    };
    for (const auto& c : cases) {
        WorkingRecoveryOffer offer;
        offer.completedProductKinds = c.kinds;
        offer.splatCount = c.splats;
        EXPECT_EQ(kestrivan::gui::summarizeRecoverableWork(offer).toStdString(), c.expected);
    }
}

TEST(StartupRecoveryDetailsTest, FormatsAnIntactSession)
{
    EXPECT_EQ(kestrivan::gui::formatOfferDetails(sampleOffer(), 1).toStdString(),
              "<b>Session 2</b><br><br>"
              "<b>Project:</b> /home/ana/scans/Garden.kvx<br>"
              "<b>Files:</b> /home/ana/scans/Garden_files<br>"
              "<b>Temp session:</b> /home/ana/.local/share/Kestrivan/Kestrivan3DGS/work/uuid/00000042<br>"
              "<b>Session ID:</b> 00000042<br>"
              "<b>Last processed:</b> 2024-05-01T10:00:00Z<br>"
              "<b>Generation:</b> 12<br>"
              "<b>Recoverable completed work:</b> photos/media catalog, calibration groups, features and "
              "descriptors<br>"
              "<b>Assets:</b> All available");
}

TEST(StartupRecoveryDetailsTest, FormatsADamagedSession)
{
    WorkingRecoveryOffer offer = damagedOffer();
    offer.tempSessionPath = "/tmp//work/uuid/0007/";
    offer.missingCount = 0;
    offer.integrityIssues.push_back(
        {static_cast<AssetIntegrityIssueKind>(7), "assets/a.bin", "expected 10 bytes, got 9"});
    EXPECT_EQ(kestrivan::gui::formatOfferDetails(offer, 0).toStdString(),
              "<b>Session 1</b><br><br>"
              "<b>Temp session:</b> /tmp/work/uuid/0007<br>"
              "<b>Session ID:</b> 0007<br>"
              "<b>Generation:</b> 12<br>"
              "<b>Recoverable completed work:</b> photos/media catalog, calibration groups, features and "
              "descriptors<br>"
              "<b>Assets:</b> <span style='color:#E06C75;'>2 issue(s)</span>"
              "<br><br><b>Integrity issues:</b><br>"
              "&nbsp;&nbsp;<span style='color:#E06C75;'>Missing</span> \u2014 assets/features/f1.qdkp<br>"
              "&nbsp;&nbsp;&nbsp;file does not exist<br>"
              "&nbsp;&nbsp;<span style='color:#E06C75;'>unknown</span> \u2014 assets/a.bin<br>"
              "&nbsp;&nbsp;&nbsp;expected 10 bytes, got 9<br>");
}

TEST(StartupRecoveryDetailsTest, ListsAtMostEightIssuesAndShortensLongDetails)
{
    struct Case {
        int issues;
        std::size_t detailLength;
        int listed;
        const char* tail;
        bool shortened;
    };
    const Case cases[] = {
        {8, 100, 8, nullptr, false},
        {9, 101, 8, "<i>... and 1 more issue(s)</i>", true},
        {12, 10, 8, "<i>... and 4 more issue(s)</i>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.issues);
        WorkingRecoveryOffer offer = damagedOffer();
        offer.integrityIssues.assign(static_cast<std::size_t>(c.issues),
                                     {AssetIntegrityIssueKind::HashMismatch, "a", std::string(c.detailLength, 'd')});
        const QString details = kestrivan::gui::formatOfferDetails(offer, 0);
        EXPECT_EQ(details.count(QStringLiteral("Hash Mismatch")), c.listed);
        const QString whole = QString(static_cast<qsizetype>(c.detailLength), QLatin1Char('d'));
        if (c.shortened) {
            EXPECT_TRUE(details.contains(QString(100, QLatin1Char('d')) + QStringLiteral("...<br>")));
            EXPECT_FALSE(details.contains(whole));
        } else {
            EXPECT_TRUE(details.contains(QStringLiteral("&nbsp;") + whole + QStringLiteral("<br>")));
        }
        if (c.tail != nullptr) {
            EXPECT_TRUE(details.endsWith(QString::fromLatin1(c.tail))) << details.toStdString();
        } else {
            EXPECT_FALSE(details.contains(QStringLiteral("more issue(s)")));
        }
    }
}

TEST(StartupRecoveryDetailsTest, EscapesEveryValueReadFromDisk)
{
    WorkingRecoveryOffer offer = damagedOffer();
    offer.sessionId = "<b>x</b>";
    offer.lastUpdatedUtc = "<img src=x>";
    offer.projectFilePath = "/p/<i>a&b.kvx";
    offer.filesPath = "/p/<u>files";
    offer.tempSessionPath = "/t/<s>0007";
    offer.completedProductKinds = {"<script>"};
    offer.integrityIssues = {{AssetIntegrityIssueKind::Unreadable, "<a href=x>p</a>", "<h1>big</h1>"}};
    const QString details = kestrivan::gui::formatOfferDetails(offer, 0);
    for (const char* raw : {"<b>x</b>", "<img", "<i>a", "<u>", "<s>", "<script>", "<a href", "<h1>"}) {
        EXPECT_FALSE(details.contains(QString::fromLatin1(raw))) << raw;
    }
    EXPECT_TRUE(details.contains(QStringLiteral("<b>Session ID:</b> &lt;b&gt;x&lt;/b&gt;<br>")));
    EXPECT_TRUE(details.contains(QStringLiteral("<b>Project:</b> /p/&lt;i&gt;a&amp;b.kvx<br>")));

    std::vector<WorkingRecoveryOffer> offers{offer};
    StartupRecoveryDialog dialog(offers);
    auto* warning = child<QLabel>(&dialog, "kestrivan.startup_recovery.warning");
    EXPECT_TRUE(warning->text().contains(QStringLiteral("/t/&lt;s&gt;0007")));
    EXPECT_FALSE(warning->text().contains(QStringLiteral("<s>")));
    // List rows are plain text and show the values as they are.
    EXPECT_EQ(child<QListWidget>(&dialog, "kestrivan.startup_recovery.offer_list")->item(0)->text().toStdString(),
              "<i>a&b.kvx \u2014 <img src=x>");
}

TEST(StartupRecoveryDialogTest, BuildsTheListAndTheFirstSelection)
{
    WorkingRecoveryOffer byFiles = damagedOffer();
    byFiles.filesPath = "/data/Bridge_files/";
    std::vector<WorkingRecoveryOffer> offers{sampleOffer(), damagedOffer(), byFiles};
    StartupRecoveryDialog dialog(offers);

    EXPECT_EQ(dialog.objectName(), QStringLiteral("kestrivan.startup_recovery.dialog"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Recoverable Working Sessions Found"));
    EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(dialog.minimumSize(), QSize(680, 500));
    EXPECT_EQ(dialog.choice(), StartupRecoveryChoice::Cancel);
    EXPECT_EQ(dialog.selectedIndex(), 0);

    auto* list = child<QListWidget>(&dialog, "kestrivan.startup_recovery.offer_list");
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("Garden.kvx \u2014 2024-05-01T10:00:00Z"));
    EXPECT_EQ(list->item(1)->text(), QStringLiteral("Unknown Project \u2014 unknown"));
    EXPECT_EQ(list->item(2)->text(), QStringLiteral("Bridge_files \u2014 unknown"));
    EXPECT_EQ(list->item(0)->foreground().style(), Qt::NoBrush);
    EXPECT_EQ(list->item(1)->foreground().color(), QColor(QStringLiteral("#E06C75")));

    EXPECT_EQ(child<QLabel>(&dialog, "kestrivan.startup_recovery.details")->text(),
              kestrivan::gui::formatOfferDetails(offers[0], 0));
    struct ButtonCase {
        const char* name;
        const char* text;
        const char* kind;
        bool enabled;
    };
    const ButtonCase buttons[] = {
        {"kestrivan.startup_recovery.cancel", "Cancel", "secondaryButton", true},
        {"kestrivan.startup_recovery.continue", "Continue Opening Requested Project", "secondaryButton", true},
        {"kestrivan.startup_recovery.discard", "Delete Recovery Files...", "secondaryButton", true},
        {"kestrivan.startup_recovery.recover", "Recover This Project", "primaryButton", true},
    };
    for (const auto& b : buttons) {
        auto* widget = button(&dialog, b.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->text(), QString::fromLatin1(b.text));
        EXPECT_EQ(widget->property("kind").toString(), QString::fromLatin1(b.kind));
        EXPECT_EQ(widget->isEnabled(), b.enabled) << b.name;
    }

    // A damaged session cannot be recovered here, and its warning says why.
    list->setCurrentRow(1);
    EXPECT_EQ(dialog.selectedIndex(), 1);
    EXPECT_FALSE(button(&dialog, "kestrivan.startup_recovery.recover")->isEnabled());
    EXPECT_TRUE(button(&dialog, "kestrivan.startup_recovery.discard")->isEnabled());
    EXPECT_EQ(child<QLabel>(&dialog, "kestrivan.startup_recovery.details")->text(),
              kestrivan::gui::formatOfferDetails(offers[1], 1));
    EXPECT_EQ(child<QLabel>(&dialog, "kestrivan.startup_recovery.warning")->text(),
              QStringLiteral("<b>Warning:</b> 1 asset(s) are missing from this session. Automatic recovery is not "
                             "possible, but remaining files may still be useful for diagnosis or manual salvage. "
                             "Permanent deletion requires two clicks.<br><br><b>Temp session path:</b> "
                             "/tmp/work/uuid/0007"));
}

TEST(StartupRecoveryDialogTest, FirstDeleteClickOnlyArms)
{
    std::vector<WorkingRecoveryOffer> offers{sampleOffer(), damagedOffer()};
    StartupRecoveryDialog dialog(offers);
    auto* discard = button(&dialog, "kestrivan.startup_recovery.discard");
    auto* warning = child<QLabel>(&dialog, "kestrivan.startup_recovery.warning");
    EXPECT_TRUE(warning->text().startsWith(QStringLiteral("<b>Note:</b> This action will permanently delete")));

    discard->click();
    EXPECT_EQ(discard->text(), QStringLiteral("Confirm Permanent Deletion"));
    EXPECT_EQ(dialog.result(), QDialog::Rejected);  // still open, nothing chosen
    EXPECT_EQ(dialog.choice(), StartupRecoveryChoice::Cancel);
    EXPECT_EQ(warning->text(),
              QStringLiteral("<b>Permanent deletion is armed.</b> The selected recovery contains photos/media catalog, "
                             "calibration groups, features and descriptors. Clicking \"Confirm Permanent Deletion\" "
                             "will remove its only temporary copies and cannot be undone. Choose Recover or Continue "
                             "instead to preserve them.<br><br><b>Temp session path:</b> "
                             "/home/ana/.local/share/Kestrivan/Kestrivan3DGS/work/uuid/00000042"));

    // Another selection disarms.
    child<QListWidget>(&dialog, "kestrivan.startup_recovery.offer_list")->setCurrentRow(1);
    EXPECT_EQ(discard->text(), QStringLiteral("Delete Recovery Files..."));
    EXPECT_TRUE(warning->text().startsWith(QStringLiteral("<b>Warning:</b>")));
}

TEST(StartupRecoveryDialogTest, EachChoiceGivesItsResult)
{
    struct Case {
        const char* name;
        std::vector<ModalDriver::Step> steps;
        StartupRecoveryChoice choice;
        int index;
    };
    const std::vector<Case> cases = {
        {"recover", {click("kestrivan.startup_recovery.recover")}, StartupRecoveryChoice::Recover, 0},
        {"continue", {click("kestrivan.startup_recovery.continue")}, StartupRecoveryChoice::Continue, 0},
        {"continue with another selection",
         {selectRow(2), click("kestrivan.startup_recovery.continue")},
         StartupRecoveryChoice::Continue,
         2},
        {"cancel", {click("kestrivan.startup_recovery.cancel")}, StartupRecoveryChoice::Cancel, -1},
        {"escape", {pressEscape()}, StartupRecoveryChoice::Cancel, -1},
        {"delete twice",
         {click("kestrivan.startup_recovery.discard"), click("kestrivan.startup_recovery.discard")},
         StartupRecoveryChoice::Discard,
         0},
        {"escape after arming",
         {click("kestrivan.startup_recovery.discard"), pressEscape()},
         StartupRecoveryChoice::Cancel,
         -1},
        {"re-armed after another selection does not end the dialog",
         {click("kestrivan.startup_recovery.discard"), selectRow(1), click("kestrivan.startup_recovery.discard"),
          click("kestrivan.startup_recovery.cancel")},
         StartupRecoveryChoice::Cancel,
         -1},
        {"damaged session deleted after two clicks",
         {selectRow(1), click("kestrivan.startup_recovery.recover"), click("kestrivan.startup_recovery.discard"),
          click("kestrivan.startup_recovery.discard")},
         StartupRecoveryChoice::Discard,
         1},
    };
    std::vector<WorkingRecoveryOffer> offers{sampleOffer(), damagedOffer(), sampleOffer()};
    offers[2].sessionId = "third";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModalDriver driver(c.steps);
        const auto result = kestrivan::gui::chooseStartupRecovery(offers, nullptr);
        EXPECT_EQ(driver.stepsRun(), c.steps.size());
        EXPECT_EQ(result.choice, c.choice);
        EXPECT_EQ(result.offerIndex, c.index);
        ASSERT_EQ(result.offer.has_value(), c.index >= 0);
        if (c.index >= 0) {
            EXPECT_EQ(result.offer->sessionId, offers[static_cast<std::size_t>(c.index)].sessionId);
            EXPECT_EQ(result.offer->projectUuid, offers[static_cast<std::size_t>(c.index)].projectUuid);
        }
    }
}

TEST(StartupRecoveryRootsTest, CollectsTempRootThenConfiguredOnce)
{
    struct Case {
        const char* name;
        sfs::path tempRoot;
        std::vector<sfs::path> configured;
        std::vector<sfs::path> expected;
    };
    const Case cases[] = {
        {"nothing", {}, {}, {}},
        {"temp root only", "/w", {}, {"/w"}},
        {"duplicates and empties dropped",
         "/w",
         {"", "/w", "/old/tempProjects", "/w/", "/old//tempProjects", "/other"},
         {"/w", "/old/tempProjects", "/w/", "/other"}},
        {"no temp root", {}, {"/a", "/a"}, {"/a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kestrivan::gui::collectStartupRecoveryRoots(c.tempRoot, c.configured), c.expected);
    }
}

TEST(StartupRecoveryRootsTest, ReadsBothSettingsListsInOrder)
{
    {
        QSettings settings;
        settings.setValue(QStringLiteral("paths/knownProcessingTempRoots"),
                          QStringList{QStringLiteral("/known/a"), QString(), QStringLiteral("/shared")});
        settings.setValue(QStringLiteral("recovery/discoveryProcessingRoots"),
                          QStringList{QStringLiteral("/shared"), QStringLiteral("/discovery/\u00e9t\u00e9")});
    }
    const auto roots = kestrivan::gui::readConfiguredRecoveryRoots();
    {
        QSettings settings;
        settings.remove(QStringLiteral("paths/knownProcessingTempRoots"));
        settings.remove(QStringLiteral("recovery/discoveryProcessingRoots"));
    }
    EXPECT_EQ(roots, (std::vector<sfs::path>{"/known/a", "/shared", sfs::path("/discovery/\xC3\xA9t\xC3\xA9")}));
    EXPECT_TRUE(kestrivan::gui::readConfiguredRecoveryRoots().empty());
}

TEST(StartupRecoveryRootsTest, NoSessionFoundShowsNothingAndContinues)
{
    int asked = 0;
    ModalDriver driver({[](QWidget*) { ADD_FAILURE() << "no dialog expected"; }});
    const auto result = kestrivan::gui::runStartupRecoveryChoice(
        "/nonexistent/work",
        [&] {
            ++asked;
            return std::vector<sfs::path>{"/nonexistent/other"};
        },
        nullptr);
    QTest::qWait(50);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(result.choice, StartupRecoveryChoice::Continue);
    EXPECT_EQ(result.offerIndex, -1);
    EXPECT_FALSE(result.offer.has_value());
}

} // namespace
