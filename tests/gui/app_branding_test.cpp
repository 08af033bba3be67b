#include "gui/app_branding.h"

#include <QApplication>
#include <QFontDatabase>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>

using namespace kestrivan::gui;

namespace {

TEST(AppBrandingTest, EveryBrandingResourceLoads)
{
    for (const int size : {16, 24, 32, 48, 64, 128, 256, 512, 1024}) {
        const QImage image(QStringLiteral(":/branding/kestrivan-%1.png").arg(size));
        EXPECT_EQ(image.size(), QSize(size, size)) << size;
        EXPECT_TRUE(image.hasAlphaChannel()) << size;
    }
    const QImage wordmark(QStringLiteral(":/branding/kestrivan-wordmark.png"));
    EXPECT_EQ(wordmark.size(), QSize(432, 68));
    const QImage mark(QStringLiteral(":/branding/kestrivan-mark-transparent.png"));
    ASSERT_FALSE(mark.isNull());
    EXPECT_EQ(mark.width(), mark.height());
    EXPECT_GE(mark.width(), 384) << "the About box shows it at 192 device pixels";
    EXPECT_EQ(qAlpha(mark.pixel(0, 0)), 0) << "the mark has a transparent background";

    const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/branding/nunito-latin-800.ttf"));
    ASSERT_GE(id, 0);
    EXPECT_TRUE(QFontDatabase::applicationFontFamilies(id).contains(QStringLiteral("Nunito")));
    QFontDatabase::removeApplicationFont(id);
}

TEST(AppBrandingTest, IconHoldsEverySizeAndMarkIsHiDpi)
{
    const QIcon icon = applicationIcon();
    const QList<QSize> sizes = icon.availableSizes();
    for (const int size : {16, 24, 32, 48, 64, 128, 256, 512, 1024}) {
        EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
    }
    EXPECT_EQ(icon.pixmap(QSize(48, 48)).size(), QSize(48, 48));
    EXPECT_EQ(applicationIcon().cacheKey(), icon.cacheKey()) << "built once and shared";

    const QPixmap mark = brandMarkPixmap();
    EXPECT_EQ(mark.size(), QSize(160, 160));
    EXPECT_EQ(mark.devicePixelRatio(), 2.0);
}

TEST(AppBrandingTest, BuildIdentityTextListsTheBuild)
{
    // One version: the one the build gives the project.
    EXPECT_STREQ(buildIdentity().version, KESTRIVAN_PROJECT_VERSION);
    const QString identity = buildIdentityText();
    const QRegularExpression form(QStringLiteral(
        "^Version: %1\nBuild: release\nGit commit \\(source\\): [0-9a-f]{40}\nSource: git-tree:[0-9a-f]{40}\n"
        "Source date \\(UTC\\): \\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$")
                                      .arg(QRegularExpression::escape(QStringLiteral(KESTRIVAN_PROJECT_VERSION))));
    EXPECT_TRUE(form.match(identity).hasMatch()) << identity.toStdString();
    EXPECT_TRUE(identity.contains(QString::fromLatin1(buildIdentity().commitHash)));
}

struct BrandingParts {
    QWidget* branding;
    QLabel* wordmark;
    QLabel* version;
};

BrandingParts partsOf(QWidget* branding)
{
    return {branding, branding->findChild<QLabel*>(QStringLiteral("kestrivan.toolbar.wordmark")),
            branding->findChild<QLabel*>(QStringLiteral("kestrivan.toolbar.betaVersion"))};
}

TEST(ToolbarBrandingTest, LabelsCarryWordmarkAndVersion)
{
    QWidget bar;
    const BrandingParts parts = partsOf(createToolbarBranding(&bar));
    EXPECT_EQ(parts.branding->parent(), &bar);
    EXPECT_EQ(parts.branding->objectName(), "kestrivan.toolbar.branding");
    EXPECT_EQ(parts.branding->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(parts.branding->sizePolicy().verticalPolicy(), QSizePolicy::Preferred);
    EXPECT_EQ(parts.branding->minimumWidth(), 0);
    ASSERT_NE(parts.wordmark, nullptr);
    ASSERT_NE(parts.version, nullptr);

    EXPECT_EQ(parts.wordmark->accessibleName(), "Kestrivan 3DGS");
    EXPECT_EQ(parts.wordmark->size(), QSize(216, 34));
    EXPECT_EQ(parts.wordmark->minimumSize(), parts.wordmark->maximumSize());
    const QPixmap wordmark = parts.wordmark->pixmap();
    EXPECT_EQ(wordmark.size(), QSize(432, 68)) << "drawn unscaled on a display with device pixel ratio 2";
    EXPECT_EQ(wordmark.devicePixelRatio(), 2.0);

    EXPECT_EQ(parts.version->text(), QStringLiteral("v" KESTRIVAN_PROJECT_VERSION " early beta"));
    EXPECT_EQ(parts.version->font().family(), "Nunito");
    EXPECT_EQ(parts.version->font().weight(), QFont::ExtraBold);
    EXPECT_EQ(parts.version->font().pixelSize(), 14);
    EXPECT_EQ(parts.version->styleSheet(), "color: #D6B76C; background: transparent;");
    EXPECT_EQ(parts.version->size(), parts.version->sizeHint());

    // A second bar reuses the registered family.
    QWidget other;
    EXPECT_EQ(partsOf(createToolbarBranding(&other)).version->font().family(), "Nunito");
}

TEST(ToolbarBrandingTest, LabelsAppearTogetherOnlyWhenTheyFit)
{
    QWidget bar;
    const BrandingParts parts = partsOf(createToolbarBranding(&bar));
    bar.resize(1200, 60);
    bar.show();
    const int w1 = parts.wordmark->width();
    const int h1 = parts.wordmark->height();
    const int w2 = parts.version->width();
    const int needed = w1 + 12 + w2 + 8;
    const int ascent = QFontMetrics(parts.version->font()).ascent();

    struct Case {
        int width;
        int height;
        bool visible;
    };
    const Case cases[] = {{needed - 1, 48, false}, {needed, 48, true}, {needed + 300, 41, true}, {80, 48, false},
                          {needed + 1, 48, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        parts.branding->resize(c.width, c.height);
        EXPECT_EQ(!parts.wordmark->isHidden(), c.visible);
        EXPECT_EQ(!parts.version->isHidden(), c.visible);
        if (c.visible) {
            const int y = (c.height - h1) / 2;
            EXPECT_EQ(parts.wordmark->pos(), QPoint(c.width - needed, y));
            EXPECT_EQ(parts.version->pos(), QPoint(c.width - w2 - 8, y + h1 - 3 - ascent));
        }
    }
}

// Runs `inspect` on the modal box once it is up, then presses its OK button.
void whenModalShows(const std::function<void(QMessageBox*)>& inspect)
{
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [inspect, poll] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            QTimer::singleShot(10, *poll);
            return;
        }
        inspect(box);
        if (auto* ok = box->findChild<QPushButton*>(QStringLiteral("aboutKestrivanOk"))) {
            ok->click();
        } else {
            box->reject();
        }
        *poll = nullptr;
    };
    QTimer::singleShot(0, *poll);
}

TEST(AboutDialogTest, ShowsIdentityAndClosesWithOk)
{
    QWidget parent;
    bool inspected = false;
    whenModalShows([&](QMessageBox* box) {
        inspected = true;
        EXPECT_EQ(box->parentWidget(), &parent);
        EXPECT_EQ(box->objectName(), "aboutKestrivanDialog");
        EXPECT_EQ(box->windowTitle(), "About Kestrivan");
        EXPECT_FALSE(box->windowIcon().isNull());
        EXPECT_EQ(box->iconPixmap().size(), QSize(192, 192));
        EXPECT_EQ(box->iconPixmap().devicePixelRatio(), 2.0);
        EXPECT_EQ(box->text(), "Kestrivan 3DGS");
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_TRUE(box->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
        EXPECT_TRUE(box->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
        EXPECT_EQ(box->informativeText(), "Photogrammetry and Gaussian Splatting\n\n" + buildIdentityText());
        EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
        auto* ok = box->findChild<QPushButton*>(QStringLiteral("aboutKestrivanOk"));
        EXPECT_EQ(ok, box->button(QMessageBox::Ok));
        if (const char* shot = std::getenv("KESTRIVAN_ABOUT_SCREENSHOT")) {
            box->grab().save(QString::fromLocal8Bit(shot));
        }
    });
    showAboutDialog(&parent);
    EXPECT_TRUE(inspected);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

} // namespace
