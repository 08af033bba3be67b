#include "gui/app_branding.h"

#include "base/rassert/rassert.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>
#include <QStringList>
#include <QWidget>

namespace kestrivan::gui {
namespace {

// The version label's font family, registered by the first top bar. When the
// registration fails the check throws and the static stays unset, so the
// next top bar tries again.
const QString& brandingFontFamily()
{
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/branding/nunito-latin-800.ttf"));
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        // Keep this check on its line: its site is part of the diagnostics.
        RASSERT(id >= 0 && !families.isEmpty());
        return families.first();
    }();
    return family;
}

// Scaled to `width` x `height` device pixels and shown at half that size, so
// a display with device pixel ratio 2 draws the image unscaled.
QPixmap hiDpiPixmap(const QString& resource, int width, int height)
{
    QPixmap pixmap = QPixmap(resource).scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    pixmap.setDevicePixelRatio(2);
    return pixmap;
}

// Wordmark and version at the right end of the top bar, placed by hand so
// both disappear together when the bar is too narrow for them.
class ToolbarBranding final : public QWidget {
public:
    explicit ToolbarBranding(QWidget* parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("kestrivan.toolbar.branding"));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        setMinimumWidth(0);
        const QString& fontFamily = brandingFontFamily();

        wordmarkLabel_ = new QLabel(this);
        wordmarkLabel_->setObjectName(QStringLiteral("kestrivan.toolbar.wordmark"));
        wordmarkLabel_->setAccessibleName(QStringLiteral("Kestrivan 3DGS"));
        wordmarkLabel_->setPixmap(hiDpiPixmap(QStringLiteral(":/branding/kestrivan-wordmark.png"), 432, 68));
        wordmarkLabel_->setAlignment(Qt::AlignCenter);
        wordmarkLabel_->setFixedSize(216, 34);

        versionLabel_ = new QLabel(QStringLiteral("v%1 early beta").arg(QString::fromLatin1(buildIdentity().version)),
                                   this);
        versionLabel_->setObjectName(QStringLiteral("kestrivan.toolbar.betaVersion"));
        QFont font(fontFamily);
        font.setWeight(QFont::ExtraBold);
        font.setPixelSize(14);
        versionLabel_->setFont(font);
        versionLabel_->setStyleSheet(QStringLiteral("color: #D6B76C; background: transparent;"));
        versionLabel_->adjustSize();
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        const int w = width();
        const int h = height();
        const int w1 = wordmarkLabel_->width();
        const int h1 = wordmarkLabel_->height();
        const int w2 = versionLabel_->width();
        const int needed = w1 + 12 + w2 + 8;
        const bool visible = w >= needed;
        wordmarkLabel_->setVisible(visible);
        versionLabel_->setVisible(visible);
        const int wordmarkY = (h - h1) / 2;
        wordmarkLabel_->move(w - needed, wordmarkY);
        // Baseline of the version 3 pixels above the wordmark's bottom edge.
        const int ascent = QFontMetrics(versionLabel_->font()).ascent();
        versionLabel_->move(w - w2 - 8, wordmarkY + h1 - 3 - ascent);
    }

private:
    QLabel* wordmarkLabel_ = nullptr;
    QLabel* versionLabel_ = nullptr;
};

} // namespace

#ifndef KESTRIVAN_BUILD_VERSION
#define KESTRIVAN_BUILD_VERSION "0.0.0"
#endif
#ifndef KESTRIVAN_BUILD_COMMIT_HASH
#define KESTRIVAN_BUILD_COMMIT_HASH "0000000000000000000000000000000000000000"
#endif
#ifndef KESTRIVAN_BUILD_SOURCE_IDENTITY
#define KESTRIVAN_BUILD_SOURCE_IDENTITY "git-tree:0000000000000000000000000000000000000000"
#endif
#ifndef KESTRIVAN_BUILD_SOURCE_DATE_UTC
#define KESTRIVAN_BUILD_SOURCE_DATE_UTC "1970-01-01T00:00:00Z"
#endif

const BuildIdentity& buildIdentity()
{
    // The version is the project's version in the build; the last three are
    // given by the build from the source tree it compiles, and a build outside
    // a repository keeps the all-zero values above.
    static constexpr BuildIdentity identity{
        KESTRIVAN_BUILD_VERSION, "release", "", "source", KESTRIVAN_BUILD_COMMIT_HASH, KESTRIVAN_BUILD_SOURCE_IDENTITY,
        KESTRIVAN_BUILD_SOURCE_DATE_UTC,
    };
    return identity;
}

QIcon applicationIcon()
{
    static const QIcon icon = [] {
        QIcon built;
        for (const int size : {16, 24, 32, 48, 64, 128, 256, 512, 1024}) {
            built.addFile(QStringLiteral(":/branding/kestrivan-%1.png").arg(size), QSize(size, size), QIcon::Normal,
                          QIcon::Off);
        }
        return built;
    }();
    return icon;
}

QPixmap brandMarkPixmap()
{
    return hiDpiPixmap(QStringLiteral(":/branding/kestrivan-mark-transparent.png"), 160, 160);
}

QWidget* createToolbarBranding(QWidget* parent)
{
    return new ToolbarBranding(parent);
}

QString buildIdentityText()
{
    const BuildIdentity& id = buildIdentity();
    return QStringLiteral("Version: %1\nBuild: %2%3\nGit commit (%4): %5\nSource: %6\nSource date (UTC): %7")
        .arg(QString::fromLatin1(id.version), QString::fromLatin1(id.buildType), QString::fromLatin1(id.buildSuffix),
             QString::fromLatin1(id.commitKind), QString::fromLatin1(id.commitHash),
             QString::fromLatin1(id.sourceIdentity), QString::fromLatin1(id.sourceDateUtc));
}

void showAboutDialog(QWidget* parent)
{
    QMessageBox box(parent);
    box.setObjectName(QStringLiteral("aboutKestrivanDialog"));
    box.setWindowTitle(QStringLiteral("About Kestrivan"));
    box.setWindowIcon(applicationIcon());
    box.setIconPixmap(hiDpiPixmap(QStringLiteral(":/branding/kestrivan-mark-transparent.png"), 192, 192));
    box.setTextFormat(Qt::PlainText);
    box.setText(QStringLiteral("Kestrivan 3DGS"));
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box.setInformativeText(QStringLiteral("Photogrammetry and Gaussian Splatting\n\n") + buildIdentityText());
    box.setStandardButtons(QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setObjectName(QStringLiteral("aboutKestrivanOk"));
    box.exec();
}

} // namespace kestrivan::gui
