#include "gui/workspace.h"

#include "gui/app_branding.h"
#include "gui/photo_gallery_widget.h"

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace kestrivan::gui {

namespace {

QLabel* makeCentredLabel(QWidget* parent, const QString& text, const char* role)
{
    auto* label = new QLabel(text, parent);
    label->setProperty("role", QString::fromLatin1(role));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// The widget a viewer will take its screen with; it shows nothing yet.
QWidget* makeViewerPlaceholder(QWidget* parent, const char* objectName)
{
    auto* placeholder = new QWidget(parent);
    placeholder->setObjectName(QString::fromLatin1(objectName));
    placeholder->setProperty("role", QStringLiteral("workspaceViewerPlaceholder"));
    placeholder->setFocusPolicy(Qt::StrongFocus);
    placeholder->hide();
    return placeholder;
}

bool isKnownScreen(WorkspaceScreen screen)
{
    const auto value = static_cast<std::int32_t>(screen);
    return value >= 0 && value <= static_cast<std::int32_t>(WorkspaceScreen::GaussianSplatViewer);
}

}  // namespace

QString screenTitle(WorkspaceScreen screen, MatchMatrixMode matchMatrixMode)
{
    if (!isKnownScreen(screen)) {
        return QStringLiteral("Unknown workspace");
    }
    switch (screen) {
    case WorkspaceScreen::Welcome: return QStringLiteral("Welcome to Kestrivan 3DGS");
    case WorkspaceScreen::PhotosGallery: return QStringLiteral("Photos gallery");
    case WorkspaceScreen::PhotoViewer: return QStringLiteral("Photo viewer");
    case WorkspaceScreen::VideosGallery: return QStringLiteral("Videos gallery");
    case WorkspaceScreen::VideoPlayer: return QStringLiteral("Video player");
    case WorkspaceScreen::VideoFramesBrowser: return QStringLiteral("Video frames browser");
    case WorkspaceScreen::Alignment3D: return QStringLiteral("Alignment 3D view");
    case WorkspaceScreen::DepthMaps: return QStringLiteral("Depth Maps");
    case WorkspaceScreen::PointCloud: return QStringLiteral("Point Cloud");
    case WorkspaceScreen::MatchMatrix: {
        QString word = QStringLiteral("Unknown");
        switch (matchMatrixMode) {
        case MatchMatrixMode::Basic: word = QStringLiteral("Basic"); break;
        case MatchMatrixMode::Coarse: word = QStringLiteral("Coarse"); break;
        case MatchMatrixMode::Fine: word = QStringLiteral("Fine"); break;
        case MatchMatrixMode::Alignment: word = QStringLiteral("Alignment"); break;
        }
        return word + QStringLiteral(" match matrix");
    }
    case WorkspaceScreen::GaussianSplatsOverview: return QStringLiteral("Gaussian splats overview");
    case WorkspaceScreen::GaussianSplatViewer: return QStringLiteral("Gaussian Splat viewer");
    }
    return QStringLiteral("Unknown workspace");
}

QString screenPlaceholderText(WorkspaceScreen screen)
{
    if (!isKnownScreen(screen)) {
        return QStringLiteral("Placeholder");
    }
    switch (screen) {
    case WorkspaceScreen::Welcome: return QStringLiteral("Your project is empty");
    case WorkspaceScreen::PhotosGallery: return QStringLiteral("Photo import and gallery placeholder");
    case WorkspaceScreen::PhotoViewer: return QStringLiteral("Photo viewer placeholder");
    case WorkspaceScreen::VideosGallery: return QStringLiteral("Video import and gallery placeholder");
    case WorkspaceScreen::VideoPlayer: return QStringLiteral("Video player placeholder");
    case WorkspaceScreen::VideoFramesBrowser: return QStringLiteral("Extracted frame browser placeholder");
    case WorkspaceScreen::Alignment3D:
        return QStringLiteral("Cameras, sparse points, and alignment preview placeholder");
    case WorkspaceScreen::DepthMaps: return QStringLiteral("GPU depth-raster visualization");
    case WorkspaceScreen::PointCloud: return QStringLiteral("Progressive QDCLOUD visualization");
    case WorkspaceScreen::MatchMatrix: return QStringLiteral("GPU-friendly zoomable matrix placeholder");
    case WorkspaceScreen::GaussianSplatsOverview:
        return QStringLiteral("Splat versions and training overview placeholder");
    case WorkspaceScreen::GaussianSplatViewer: return QStringLiteral("Gaussian Splat viewer placeholder");
    }
    return QStringLiteral("Placeholder");
}

// ---------------------------------------------------------------- drop zone

WorkspaceDropZone::WorkspaceDropZone(QWidget* parent) : QFrame(parent)
{
    setAcceptDrops(true);
    setObjectName(QStringLiteral("kestrivan.workspace.drop_zone"));
    setProperty("role", QStringLiteral("dropZone"));
    setMinimumHeight(540);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 44, 40, 42);
    layout->setSpacing(0);

    titleLabel_ = makeCentredLabel(this, QString(), "heroTitle");
    titleLabel_->setObjectName(QStringLiteral("kestrivan.workspace.title"));
    mutedLabel_ = makeCentredLabel(this, QString(), "mutedText");
    mutedLabel_->setWordWrap(true);
    subtitleLabel_ = makeCentredLabel(this, QString(), "heroSubtitle");
    orLabel_ = makeCentredLabel(this, QStringLiteral("or"), "mutedText");
    hintLabel_ = makeCentredLabel(this, QStringLiteral("You can also drag and drop photos, videos or a project file here"),
                                  "hintText");

    actionRow_ = new QWidget(this);
    addMediaButton_ = new QPushButton(QStringLiteral("Add Photos and Videos..."), actionRow_);
    addMediaButton_->setObjectName(QStringLiteral("kestrivan.workspace.add_media"));
    addMediaButton_->setProperty("kind", QStringLiteral("primaryButton"));
    addMediaButton_->setIcon(makeButtonIcon(false));
    addMediaButton_->setIconSize(QSize(22, 22));
    openProjectButton_ = new QPushButton(QStringLiteral("Open Existing Project..."), this);
    openProjectButton_->setObjectName(QStringLiteral("kestrivan.workspace.open_project"));
    openProjectButton_->setProperty("kind", QStringLiteral("secondaryButton"));
    openProjectButton_->setIcon(makeButtonIcon(true));
    openProjectButton_->setIconSize(QSize(22, 22));

    auto* brandMark = new QLabel(this);
    brandMark->setObjectName(QStringLiteral("kestrivan.workspace.welcomeBrandMark"));
    brandMark->setAccessibleName(QStringLiteral("Kestrivan 3DGS"));
    brandMark->setAlignment(Qt::AlignCenter);
    brandMark->setPixmap(brandMarkPixmap());

    auto* actionLayout = new QHBoxLayout(actionRow_);
    actionLayout->setContentsMargins(0, 0, 0, 0);
    actionLayout->setSpacing(12);
    actionLayout->addWidget(addMediaButton_);

    layout->addStretch(1);
    layout->addWidget(brandMark, 0, Qt::AlignHCenter);
    layout->addSpacing(24);
    layout->addWidget(titleLabel_);
    layout->addSpacing(12);
    layout->addWidget(subtitleLabel_);
    layout->addSpacing(14);
    layout->addWidget(mutedLabel_);
    layout->addSpacing(28);
    layout->addWidget(actionRow_, 0, Qt::AlignHCenter);
    layout->addSpacing(28);
    layout->addWidget(orLabel_);
    layout->addSpacing(20);
    layout->addWidget(openProjectButton_, 0, Qt::AlignHCenter);
    layout->addSpacing(28);
    layout->addWidget(hintLabel_);
    layout->addStretch(1);

    connect(addMediaButton_, &QPushButton::clicked, this, &WorkspaceDropZone::addMediaRequested);
    connect(openProjectButton_, &QPushButton::clicked, this, &WorkspaceDropZone::openProjectRequested);
}

QString WorkspaceDropZone::title() const
{
    return titleLabel_->text();
}

void WorkspaceDropZone::showProjectOverview(const QString& title, const QString& subtitle)
{
    setTexts(title, subtitle, QStringLiteral("Add photos and videos to start reconstruction."));
    setActionsVisible(true);
}

void WorkspaceDropZone::showPlaceholder(const QString& title, const QString& subtitle)
{
    setTexts(title, subtitle,
             QStringLiteral("Placeholder workspace view. Real rendering and data processing will be wired in future "
                            "phases."));
    setActionsVisible(false);
}

void WorkspaceDropZone::setTexts(const QString& title, const QString& subtitle, const QString& muted)
{
    titleLabel_->setText(title);
    subtitleLabel_->setText(subtitle);
    mutedLabel_->setText(muted);
}

void WorkspaceDropZone::setActionsVisible(bool visible)
{
    addMediaButton_->setVisible(visible);
    actionRow_->setVisible(visible);
    orLabel_->setVisible(visible);
    openProjectButton_->setVisible(visible);
    hintLabel_->setVisible(visible);
}

QStringList WorkspaceDropZone::localPathsFromMimeData(const QMimeData* mimeData)
{
    QStringList paths;
    if (mimeData == nullptr || !mimeData->hasUrls()) {
        return paths;
    }
    for (const QUrl& url : mimeData->urls()) {
        if (url.isLocalFile()) {
            paths.push_back(url.toLocalFile());
        }
    }
    return paths;
}

namespace {

// Acceptable: at least one URL and every URL a local file (a mixture with a
// web link is refused as a whole).
bool acceptableDrag(const QMimeData* mimeData, QStringList* paths)
{
    if (mimeData == nullptr || !mimeData->hasUrls()) {
        return false;
    }
    *paths = WorkspaceDropZone::localPathsFromMimeData(mimeData);
    return !paths->isEmpty() && paths->size() == mimeData->urls().size();
}

}  // namespace

void WorkspaceDropZone::dragEnterEvent(QDragEnterEvent* event)
{
    QStringList paths;
    if (acceptableDrag(event->mimeData(), &paths)) {
        setAttention(true);
        event->acceptProposedAction();
    } else {
        setAttention(false);
        event->ignore();
    }
}

void WorkspaceDropZone::dragMoveEvent(QDragMoveEvent* event)
{
    QStringList paths;
    if (acceptableDrag(event->mimeData(), &paths)) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void WorkspaceDropZone::dragLeaveEvent(QDragLeaveEvent* event)
{
    setAttention(false);
    event->accept();
}

void WorkspaceDropZone::dropEvent(QDropEvent* event)
{
    setAttention(false);
    QStringList paths;
    if (acceptableDrag(event->mimeData(), &paths)) {
        emit localSourcesDropped(paths);
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void WorkspaceDropZone::setAttention(bool attention)
{
    if (property("attention").toBool() == attention) {
        return;
    }
    setProperty("attention", attention);
    style()->unpolish(this);
    style()->polish(this);
    update();
}

void WorkspaceDropZone::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    if (property("attention").toBool()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(QColor(QStringLiteral("#3B424D")), 1.5);
    pen.setDashPattern({6.0, 6.0});
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const double w = width();
    const double h = height();
    painter.drawRoundedRect(QRectF(w / 8.0, h / 8.0, w * 3.0 / 4.0, h * 3.0 / 4.0), 10.0, 10.0, Qt::AbsoluteSize);
}

QIcon WorkspaceDropZone::makeButtonIcon(bool folder)
{
    QPixmap pixmap(24, 24);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(QColor(QStringLiteral("#F2F4F8")), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    if (folder) {
        QPainterPath path;
        path.moveTo(3.5, 8.0);
        path.lineTo(9.0, 8.0);
        path.lineTo(11.0, 10.5);
        path.lineTo(20.5, 10.5);
        path.lineTo(20.5, 18.5);
        path.lineTo(3.5, 18.5);
        path.closeSubpath();
        painter.drawPath(path);
    } else {
        painter.drawRect(QRectF(4.0, 5.5, 16.0, 13.0));
        painter.drawEllipse(QRectF(6.6, 8.1, 2.8, 2.8));
        const QPointF line[] = {{5.5, 17.0}, {9.5, 13.0}, {12.5, 15.5}, {15.0, 12.5}, {19.0, 17.5}};
        painter.drawPolyline(line, 5);
    }
    painter.end();
    return QIcon(pixmap);
}

// ---------------------------------------------------------------- workspace

Workspace::Workspace(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("kestrivan.workspace"));
    setProperty("role", QStringLiteral("workspace"));

    dropZone_ = new WorkspaceDropZone(this);
    photoGallery_ = new PhotoGalleryWidget(this);
    photoGallery_->hide();
    photoViewer_ = makeViewerPlaceholder(this, "kestrivan.workspace.photo_viewer");
    videoPlayer_ = makeViewerPlaceholder(this, "kestrivan.workspace.video_player");
    matchMatrix_ = makeViewerPlaceholder(this, "kestrivan.workspace.match_matrix");
    alignmentView_ = makeViewerPlaceholder(this, "kestrivan.workspace.alignment_view");
    depthMapsViewer_ = makeViewerPlaceholder(this, "kestrivan.workspace.depth_maps");
    pointCloudViewer_ = makeViewerPlaceholder(this, "kestrivan.workspace.point_cloud");
    gaussianSplatViewer_ = makeViewerPlaceholder(this, "kestrivan.workspace.gaussian_splats");

    connect(dropZone_, &WorkspaceDropZone::addMediaRequested, this, &Workspace::addMediaRequested);
    connect(dropZone_, &WorkspaceDropZone::openProjectRequested, this, &Workspace::openProjectRequested);
    connect(dropZone_, &WorkspaceDropZone::localSourcesDropped, this, &Workspace::localSourcesDropped);
    connect(photoGallery_, &PhotoGalleryWidget::imageOpenRequested, this, &Workspace::galleryImageOpenRequested);
    connect(photoGallery_, &PhotoGalleryWidget::thumbnailLoadFailed, this,
            &Workspace::photoGalleryThumbnailLoadFailed);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    for (QWidget* child : {static_cast<QWidget*>(dropZone_), static_cast<QWidget*>(photoGallery_), photoViewer_,
                           videoPlayer_, matchMatrix_, alignmentView_, depthMapsViewer_, pointCloudViewer_,
                           gaussianSplatViewer_}) {
        layout->addWidget(child, 0);
    }

    momentLoadingBar_ = new QProgressBar(this);
    momentLoadingBar_->setObjectName(QStringLiteral("kestrivan.workspace.alignment_loading"));
    momentLoadingBar_->setRange(0, 0);
    momentLoadingBar_->setTextVisible(false);
    momentLoadingBar_->setAccessibleName(tr("Loading Alignment data"));
    momentLoadingBar_->setToolTip(tr("Loading time moment data\u2026"));
    momentLoadingBar_->setAttribute(Qt::WA_TransparentForMouseEvents);
    momentLoadingBar_->setFocusPolicy(Qt::NoFocus);
    momentLoadingBar_->setStyleSheet(
        QStringLiteral("QProgressBar { border: none; background: rgba(88,201,138,35); }QProgressBar::chunk { "
                       "background: #58c98a; width: 48px; }"));
    momentLoadingBar_->hide();

    applyCurrentScreen();
}

QString Workspace::dropZoneTitle() const
{
    return dropZone_->title();
}

void Workspace::setVideoRecordingLocked(bool locked)
{
    videoRecordingLocked_ = locked;
}

void Workspace::setCurrentScreen(WorkspaceScreen screen)
{
    if (videoRecordingLocked_ || screen == currentScreen_) {
        return;
    }
    // No 3D viewport exists yet, so there is no orbit camera to hand over.
    currentScreen_ = screen;
    applyCurrentScreen();
    layoutMomentLoadingBar();
}

void Workspace::setMatchMatrixMode(MatchMatrixMode mode)
{
    if (mode == matchMatrixMode_) {
        return;
    }
    matchMatrixMode_ = mode;
    applyCurrentScreen();
}

void Workspace::applyCurrentScreen()
{
    photoGallery_->hide();
    photoViewer_->hide();
    videoPlayer_->hide();
    pointCloudViewer_->hide();

    QWidget* own = nullptr;
    switch (currentScreen_) {
    case WorkspaceScreen::PhotosGallery: own = photoGallery_; break;
    case WorkspaceScreen::PhotoViewer: own = photoViewer_; break;
    case WorkspaceScreen::VideoPlayer: own = videoPlayer_; break;
    case WorkspaceScreen::Alignment3D: own = alignmentView_; break;
    case WorkspaceScreen::DepthMaps: own = depthMapsViewer_; break;
    case WorkspaceScreen::PointCloud: own = pointCloudViewer_; break;
    case WorkspaceScreen::GaussianSplatViewer: own = gaussianSplatViewer_; break;
    default: break;
    }
    if (own != nullptr) {
        for (QWidget* other : {static_cast<QWidget*>(dropZone_), matchMatrix_, alignmentView_, depthMapsViewer_,
                               gaussianSplatViewer_}) {
            if (other != own) {
                other->hide();
            }
        }
        own->show();
        own->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (currentScreen_ == WorkspaceScreen::MatchMatrix) {
        for (QWidget* other :
             {static_cast<QWidget*>(dropZone_), alignmentView_, depthMapsViewer_, gaussianSplatViewer_}) {
            other->hide();
        }
        matchMatrix_->show();
        return;
    }
    for (QWidget* other : {matchMatrix_, alignmentView_, depthMapsViewer_, gaussianSplatViewer_}) {
        other->hide();
    }
    dropZone_->show();
    const QString subtitle = screenPlaceholderText(currentScreen_);
    const QString title = screenTitle(currentScreen_, matchMatrixMode_);
    if (currentScreen_ == WorkspaceScreen::Welcome) {
        dropZone_->showProjectOverview(title, subtitle);
    } else {
        dropZone_->showPlaceholder(title, subtitle);
    }
}

void Workspace::setMomentLoading(bool loading)
{
    momentLoading_ = loading;
    layoutMomentLoadingBar();
}

void Workspace::layoutMomentLoadingBar()
{
    momentLoadingBar_->setGeometry(0, std::max(0, height() - 3), width(), 3);
    momentLoadingBar_->setVisible(momentLoading_ && (currentScreen_ == WorkspaceScreen::Alignment3D ||
                                                     currentScreen_ == WorkspaceScreen::PointCloud));
    momentLoadingBar_->raise();
}

void Workspace::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutMomentLoadingBar();
}

void Workspace::setPhotoGalleryContent(const PhotoGalleryContent& content)
{
    photoGallery_->setContent(content);
}

void Workspace::clearContent()
{
    setMomentLoading(false);
    photoGallery_->setContent(PhotoGalleryContent{});
    emit gaussianAlignmentContractChanged(false);
}

}  // namespace kestrivan::gui
