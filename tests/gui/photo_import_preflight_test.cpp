// Import planning, folder discovery and the photo header preflight, on real
// files in a private folder.

#include "gui/photo_import_preflight.h"
#include "gui/temporal_image_grid.h"

#include "import_test_images.h"

#include "base/parallel/exception_dispatcher.h"
#include "base/rassert/rassert.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace kestrivan::gui {
namespace {

namespace fs = std::filesystem;
using base::parallel::CooperativeCancellationError;
using base::rassert::RuntimeAssertError;

class ImportFolder : public ::testing::Test {
protected:
    QString path(const QString& relative) const { return dir_.filePath(relative); }
    fs::path fsPath(const QString& relative) const { return fs::path(path(relative).toStdString()); }

    void touch(const QString& relative, const std::string& bytes = "x") const
    {
        fs::create_directories(fsPath(relative).parent_path());
        std::ofstream(fsPath(relative), std::ios::binary) << bytes;
    }
    void jpeg(const QString& relative, std::size_t width = 32, std::size_t height = 24) const
    {
        fs::create_directories(fsPath(relative).parent_path());
        test::writeTestJpeg(fsPath(relative), width, height, test::TestCamera{"Maker", "One", 4.5, 28.0});
    }
    void link(const QString& target, const QString& name) const
    {
        fs::create_symlink(fsPath(target), fsPath(name));
    }

    QTemporaryDir dir_;
};

// ---------------------------------------------------------------------------
// Planning

class LocalSourcePlanning : public ImportFolder {};

TEST_F(LocalSourcePlanning, ClassifiesCollectsAndChecksTheWholeInput)
{
    jpeg(QStringLiteral("a.jpg"));
    touch(QStringLiteral("b.MOV"));
    touch(QStringLiteral("c.KVX"));
    touch(QStringLiteral("d.kvx"));
    touch(QStringLiteral("e.txt"));
    touch(QStringLiteral("noext"));
    touch(QStringLiteral("sub/inner.jpg"));
    link(QStringLiteral("a.jpg"), QStringLiteral("alias.jpg"));
    link(QStringLiteral("sub"), QStringLiteral("subLink"));
    link(QStringLiteral("gone.jpg"), QStringLiteral("broken.jpg"));

    const auto p = [this](const char* name) { return path(QString::fromLatin1(name)); };
    const struct {
        const char* name;
        QStringList input;
        QStringList diagnostics;
        QList<LocalSourceKind> kinds;
        std::uint64_t duplicates;
        bool accepted;
    } cases[] = {
        {"empty", {}, {QStringLiteral("No local files were provided.")}, {}, 0, false},
        {"photo and video, any case", {p("a.jpg"), p("b.MOV")}, {}, {LocalSourceKind::Photo, LocalSourceKind::Video}, 0,
         true},
        {"same file twice", {p("a.jpg"), p("a.jpg")}, {}, {LocalSourceKind::Photo}, 1, true},
        {"file and a link to it", {p("a.jpg"), p("alias.jpg")}, {}, {LocalSourceKind::Photo}, 1, true},
        {"missing and broken link",
         {p("missing.jpg"), p("broken.jpg")},
         {QStringLiteral("Missing local file: ") + p("missing.jpg"), QStringLiteral("Missing local file: ") + p("broken.jpg")},
         {},
         0,
         false},
        {"folders",
         {p("sub"), p("subLink"), p("a.jpg")},
         {QStringLiteral("Directories are not imported: ") + p("sub"),
          QStringLiteral("Directories are not imported: ") + p("subLink")},
         {LocalSourceKind::Photo},
         0,
         false},
        {"only unsupported",
         {p("e.txt"), p("noext"), p("e.txt")},
         {QStringLiteral("Unsupported local file: ") + p("e.txt"), QStringLiteral("Unsupported local file: ") + p("noext")},
         {},
         1,
         false},
        {"one project", {p("c.KVX")}, {}, {LocalSourceKind::Project}, 0, true},
        {"two projects and a photo",
         {p("c.KVX"), p("d.kvx"), p("a.jpg")},
         {QStringLiteral("Only one project can be opened at a time."),
          QStringLiteral("A project file cannot be mixed with photos or videos.")},
         {LocalSourceKind::Project, LocalSourceKind::Project, LocalSourceKind::Photo},
         0,
         false},
    };
    for (const auto& c : cases) {
        const LocalSourceImportPlan plan = planLocalSourceImport(c.input);
        EXPECT_EQ(plan.diagnostics, c.diagnostics) << c.name;
        QList<LocalSourceKind> kinds;
        for (const LocalSource& source : plan.sources) {
            kinds.push_back(source.kind);
            EXPECT_TRUE(QFileInfo(source.path).isAbsolute()) << c.name;
        }
        EXPECT_EQ(kinds, c.kinds) << c.name;
        EXPECT_EQ(plan.duplicateCount, c.duplicates) << c.name;
        EXPECT_EQ(plan.accepted, c.accepted) << c.name;
    }

    const LocalSourceImportPlan mixed = planLocalSourceImport({p("e.txt"), p("b.MOV"), p("a.jpg")});
    ASSERT_EQ(mixed.sources.size(), 2);
    EXPECT_EQ(mixed.sources[0].inputIndex, 1);
    EXPECT_EQ(mixed.sources[1].inputIndex, 2);
    EXPECT_EQ(mixed.imageCount, 1U);
    EXPECT_EQ(mixed.videoCount, 1U);
}

TEST(LocalSourceKinds, SuffixDecidesAndNothingIsRead)
{
    const struct {
        const char* path;
        LocalSourceKind kind;
    } cases[] = {
        {"/x/a.JPG", LocalSourceKind::Photo},   {"/x/a.jpeg", LocalSourceKind::Photo},
        {"/x/a.Tiff", LocalSourceKind::Photo},  {"/x/a.webp", LocalSourceKind::Photo},
        {"/x/a.insv", LocalSourceKind::Video},  {"/x/a.360", LocalSourceKind::Video},
        {"/x/a.MOV", LocalSourceKind::Video},   {"/x/a.KVX", LocalSourceKind::Project},
        {"/x/a.txt", LocalSourceKind::Unsupported}, {"/x/jpg", LocalSourceKind::Unsupported},
        {"/x/a.jpg.gz", LocalSourceKind::Unsupported},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyLocalSourceFile(QString::fromLatin1(c.path)), c.kind) << c.path;
    }
    EXPECT_TRUE(isSupportedImageFile(QStringLiteral("/nowhere/photo.PNG")));
    EXPECT_FALSE(isSupportedImageFile(QStringLiteral("/nowhere/clip.mp4")));
}

TEST(FileDialogFilters, PatternsFollowTheExtensionTables)
{
    const QString images = QStringLiteral("*.jpg *.jpeg *.png *.tif *.tiff *.bmp *.webp");
    const QString videos = QStringLiteral("*.mp4 *.mov *.mkv *.avi *.webm *.m4v *.insv *.360");
    EXPECT_EQ(fileDialogPatterns(kImageFileExtensions), images);
    EXPECT_EQ(videoFileDialogFilter(), QStringLiteral("Videos (") + videos + QStringLiteral(")"));
    EXPECT_EQ(mediaFileDialogFilters(),
              (QStringList{QStringLiteral("Photos and Videos (") + images + QStringLiteral(" ") + videos +
                               QStringLiteral(")"),
                           QStringLiteral("Images (") + images + QStringLiteral(")"), videoFileDialogFilter()}));
}

// ---------------------------------------------------------------------------
// Discovery under dropped folders

class OrdinaryImageDiscoveryTest : public ImportFolder {};

TEST_F(OrdinaryImageDiscoveryTest, BytesOfTheRelativePathOrderEachRoot)
{
    for (const char* name : {"root/a/b.jpg", "root/a.jpg", "root/B.jpg", "root/IMG_2.jpg", "root/IMG_10.jpg",
                             "root/.hidden.jpg", "root/.cache/c.jpg", "root/notes.txt", "root/clip.mp4"}) {
        touch(QString::fromLatin1(name));
    }
    touch(QStringLiteral("elsewhere/far.png"));
    link(QStringLiteral("elsewhere"), QStringLiteral("root/linkedFolder"));

    const OrdinaryImageDiscovery discovery = discoverOrdinaryImages({path(QStringLiteral("root"))}, {});
    EXPECT_TRUE(discovery.error.isEmpty()) << discovery.error.toStdString();
    EXPECT_EQ(discovery.rootCount, 1U);
    const QStringList expected = {path(QStringLiteral("root/B.jpg")), path(QStringLiteral("root/IMG_10.jpg")),
                                  path(QStringLiteral("root/IMG_2.jpg")), path(QStringLiteral("root/a.jpg")),
                                  path(QStringLiteral("root/a/b.jpg"))};
    EXPECT_EQ(discovery.images, expected);
}

TEST_F(OrdinaryImageDiscoveryTest, AnImageReachableFromTwoRootsIsListedOnceUnderTheFirst)
{
    touch(QStringLiteral("root/a/b.jpg"));
    touch(QStringLiteral("root/c.jpg"));
    const OrdinaryImageDiscovery discovery =
        discoverOrdinaryImages({path(QStringLiteral("root")), path(QStringLiteral("root/a"))}, {});
    EXPECT_EQ(discovery.rootCount, 2U);
    EXPECT_EQ(discovery.images,
              (QStringList{path(QStringLiteral("root/a/b.jpg")), path(QStringLiteral("root/c.jpg"))}));
}

TEST_F(OrdinaryImageDiscoveryTest, FailuresClearTheImages)
{
    touch(QStringLiteral("good/a.jpg"));
    touch(QStringLiteral("videos/clip.mp4"));
    touch(QStringLiteral("file.jpg"));
    link(QStringLiteral("good"), QStringLiteral("goodLink"));
    const QString noImages = QStringLiteral("Dropped directories contain no supported images.");
    const QString notADirectory = QStringLiteral("Ordinary image root is not a regular directory: ");
    const struct {
        const char* name;
        QStringList roots;
        QString error;
        std::uint64_t rootCount;
    } cases[] = {
        {"no roots", {}, noImages, 0},
        {"only videos", {path(QStringLiteral("videos"))}, noImages, 1},
        {"link to a folder", {path(QStringLiteral("good")), path(QStringLiteral("goodLink"))},
         notADirectory + path(QStringLiteral("goodLink")), 1},
        {"a file", {path(QStringLiteral("file.jpg"))}, notADirectory + path(QStringLiteral("file.jpg")), 0},
        {"missing", {path(QStringLiteral("none"))}, notADirectory + path(QStringLiteral("none")), 0},
    };
    for (const auto& c : cases) {
        const OrdinaryImageDiscovery discovery = discoverOrdinaryImages(c.roots, {});
        EXPECT_EQ(discovery.error, c.error) << c.name;
        EXPECT_TRUE(discovery.images.isEmpty()) << c.name;
        EXPECT_EQ(discovery.rootCount, c.rootCount) << c.name;
    }

    std::stop_source stop;
    stop.request_stop();
    const OrdinaryImageDiscovery canceled = discoverOrdinaryImages({path(QStringLiteral("good"))}, stop.get_token());
    EXPECT_EQ(canceled.error, QStringLiteral("Ordinary image discovery canceled."));
    EXPECT_TRUE(canceled.images.isEmpty());
}

TEST(TemporalImageGridDiscovery, DeclinesEveryRequestForNow)
{
    EXPECT_EQ(discoverTemporalImageGrid({}, {}).declineReason, QStringLiteral("No temporal folders were provided."));
    const TemporalImageGridDiscovery declined = discoverTemporalImageGrid({QStringLiteral("/tmp")}, {});
    EXPECT_FALSE(declined.accepted);
    EXPECT_FALSE(declined.declineReason.isEmpty());
    EXPECT_TRUE(declined.files.empty());
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(discoverTemporalImageGrid({QStringLiteral("/tmp")}, stop.get_token()).declineReason,
              QStringLiteral("Temporal image discovery canceled."));
}

// ---------------------------------------------------------------------------
// Header preflight

class PhotoHeaderPreflight : public ImportFolder {};

TEST_F(PhotoHeaderPreflight, OneRecordPerPathFromTheHeaderOnly)
{
    jpeg(QStringLiteral("wide.jpg"), 64, 48);
    jpeg(QStringLiteral("tall.JPG"), 48, 64);
    ASSERT_TRUE(test::writeQtImage(fsPath(QStringLiteral("plain.png")), 30, 20, "PNG"));
    ASSERT_TRUE(test::writeQtImage(fsPath(QStringLiteral("old.bmp")), 7, 5, "BMP"));
    // Both need the Qt image format plug-ins.
    ASSERT_TRUE(test::writeQtImage(fsPath(QStringLiteral("scan.tif")), 33, 17, "TIFF"));
    ASSERT_TRUE(test::writeQtImage(fsPath(QStringLiteral("web.webp")), 21, 13, "WEBP"));
    const QStringList names = {QStringLiteral("wide.jpg"), QStringLiteral("tall.JPG"), QStringLiteral("plain.png"),
                               QStringLiteral("old.bmp"),  QStringLiteral("scan.tif"), QStringLiteral("web.webp")};
    const QSize sizes[] = {{64, 48}, {48, 64}, {30, 20}, {7, 5}, {33, 17}, {21, 13}};
    QStringList paths;
    for (const QString& name : names) {
        paths.push_back(path(name));
    }

    PhotoImportPreflightOptions options;
    options.io_threads_count_hint = 5;
    const PhotoImportPreflightResult result = preparePhotoImportRecords(paths, nullptr, options);
    ASSERT_TRUE(result.ok);
    EXPECT_TRUE(result.title.isEmpty());
    EXPECT_EQ(result.effective_io_threads, 5U);
    ASSERT_EQ(result.records.size(), 6U);
    std::uint64_t completed = 0;
    ASSERT_EQ(result.worker_telemetry.size(), 5U);
    for (const auto& worker : result.worker_telemetry) {
        EXPECT_EQ(worker.name, "photo_header_io");
        completed += worker.completed_items;
    }
    EXPECT_EQ(completed, 6U);
    EXPECT_GT(result.header_read_bytes, 0U);
    EXPECT_GT(result.wall_seconds, 0.0);
    EXPECT_GT(result.io_wall_active_seconds, 0.0);
    for (std::size_t i = 0; i < static_cast<std::size_t>(names.size()); ++i) {
        const domain::ImageRecord& record = result.records[i];
        const QFileInfo info(paths[static_cast<qsizetype>(i)]);
        EXPECT_EQ(record.displayName, names[static_cast<qsizetype>(i)].toStdString());
        EXPECT_EQ(record.originalPath, info.absoluteFilePath().toStdString());
        EXPECT_EQ(record.width, static_cast<std::uint32_t>(sizes[i].width())) << record.displayName;
        EXPECT_EQ(record.height, static_cast<std::uint32_t>(sizes[i].height())) << record.displayName;
        EXPECT_EQ(record.fileSizeBytes, static_cast<std::uint64_t>(info.size()));
        EXPECT_EQ(record.modifiedUtc,
                  info.fileTime(QFileDevice::FileModificationTime).toUTC().toString(Qt::ISODate).toStdString());
        EXPECT_EQ(record.modifiedUtc.back(), 'Z');
        EXPECT_TRUE(record.includedInAlignment);
        EXPECT_TRUE(record.id.empty());
        EXPECT_TRUE(record.temporalGridId.empty());
    }
}

TEST_F(PhotoHeaderPreflight, RelativePathsBecomeAbsolute)
{
    jpeg(QStringLiteral("rel.jpg"));
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir_.path()));
    const PhotoImportPreflightResult result = preparePhotoImportRecords({QStringLiteral("rel.jpg")}, nullptr, {});
    QDir::setCurrent(previous);
    ASSERT_EQ(result.records.size(), 1U);
    EXPECT_EQ(result.records[0].originalPath, path(QStringLiteral("rel.jpg")).toStdString());
}

TEST_F(PhotoHeaderPreflight, UnreadableFilesFailTheWholeCall)
{
    jpeg(QStringLiteral("good.jpg"));
    QFile good(path(QStringLiteral("good.jpg")));
    ASSERT_TRUE(good.open(QIODevice::ReadOnly));
    touch(QStringLiteral("truncated.jpg"), good.read(120).toStdString());
    touch(QStringLiteral("empty.jpg"), "");
    touch(QStringLiteral("text.jpg"), "not an image at all");
    // A well-formed PNG header that declares a width of 0.
    const std::string zeroWidth("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\0\0\0\0\x0a\x08\x02\0\0\0\x15\x72\xc8\x23", 33);
    touch(QStringLiteral("zero.png"), zeroWidth);

    const QString validate = QStringLiteral("The image decoder could not validate %1: ");
    const struct {
        const char* name;
        QString message;
    } cases[] = {
        {"truncated.jpg", validate.arg(path(QStringLiteral("truncated.jpg")))},
        {"empty.jpg", validate.arg(path(QStringLiteral("empty.jpg")))},
        {"text.jpg", validate.arg(path(QStringLiteral("text.jpg")))},
        {"zero.png", validate.arg(path(QStringLiteral("zero.png")))},
        {"missing.jpg", QStringLiteral("Could not open %1: ").arg(path(QStringLiteral("missing.jpg")))},
    };
    for (const auto& c : cases) {
        const QStringList paths = {path(QStringLiteral("good.jpg")), path(QString::fromLatin1(c.name))};
        try {
            preparePhotoImportRecords(paths, nullptr, {});
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::runtime_error& error) {
            const QString message = QString::fromUtf8(error.what());
            EXPECT_TRUE(message.startsWith(c.message)) << message.toStdString();
        }
    }
}

TEST_F(PhotoHeaderPreflight, ItemsAreDealtOutInTurnAndProgressOnlyRises)
{
    std::mutex mutex;
    std::map<int, std::thread::id> threadOfItem;
    PhotoImportPreflightOptions options;
    options.io_threads_count_hint = 3;
    options.header_inspector = [&](const QString& file) {
        const int item = QFileInfo(file).baseName().toInt();
        // Later items finish first on every worker.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * (7 - item)));
        std::lock_guard<std::mutex> lock(mutex);
        threadOfItem[item] = std::this_thread::get_id();
        PhotoHeaderInspection inspection;
        inspection.size = QSize(10 + item, 20);
        inspection.header_read_bytes = 100;
        return inspection;
    };
    std::vector<std::size_t> reported;
    options.progress = [&](std::size_t completed, std::size_t total) {
        EXPECT_EQ(total, 7U);
        reported.push_back(completed);
    };
    QStringList paths;
    for (int item = 0; item < 7; ++item) {
        paths.push_back(path(QStringLiteral("%1.jpg").arg(item)));
    }
    const PhotoImportPreflightResult result = preparePhotoImportRecords(paths, nullptr, options);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.effective_io_threads, 3U);
    EXPECT_EQ(threadOfItem[4], threadOfItem[1]);
    EXPECT_EQ(threadOfItem[6], threadOfItem[0]);
    EXPECT_NE(threadOfItem[1], threadOfItem[0]);
    ASSERT_EQ(result.worker_telemetry.size(), 3U);
    EXPECT_EQ(result.worker_telemetry[0].completed_items, 3U);
    EXPECT_EQ(result.worker_telemetry[1].completed_items, 2U);
    EXPECT_EQ(result.worker_telemetry[1].completed_work_units, 200U);
    EXPECT_EQ(result.header_read_bytes, 700U);
    EXPECT_EQ(result.records[5].width, 15U);
    // A file that does not exist has no size and no time.
    EXPECT_EQ(result.records[5].fileSizeBytes, 0U);
    EXPECT_TRUE(result.records[5].modifiedUtc.empty());
    ASSERT_FALSE(reported.empty());
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_EQ(std::set<std::size_t>(reported.begin(), reported.end()).size(), reported.size());
    EXPECT_EQ(reported.back(), 7U);
}

TEST_F(PhotoHeaderPreflight, EmptyInputStopsAndBrokenInvariants)
{
    bool called = false;
    PhotoImportPreflightOptions options;
    options.progress = [&called](std::size_t, std::size_t) { called = true; };
    const PhotoImportPreflightResult empty = preparePhotoImportRecords({}, nullptr, options);
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.effective_io_threads, 0U);
    EXPECT_TRUE(empty.worker_telemetry.empty());
    EXPECT_FALSE(called);

    for (const std::size_t hint : {std::size_t{0}, kMaximumPhotoImportIoThreads + 1}) {
        PhotoImportPreflightOptions bad;
        bad.io_threads_count_hint = hint;
        EXPECT_THROW(preparePhotoImportRecords({}, nullptr, bad), RuntimeAssertError) << hint;
    }

    jpeg(QStringLiteral("a.jpg"));
    const QStringList paths = {path(QStringLiteral("a.jpg")), path(QStringLiteral("a.jpg")),
                               path(QStringLiteral("a.jpg"))};
    std::stop_source before;
    before.request_stop();
    PhotoImportPreflightOptions stopped;
    stopped.stop = before.get_token();
    EXPECT_THROW(preparePhotoImportRecords(paths, nullptr, stopped), CooperativeCancellationError);

    // A stop requested while the first header is read.
    std::stop_source during;
    PhotoImportPreflightOptions interrupted;
    interrupted.io_threads_count_hint = 1;
    interrupted.stop = during.get_token();
    interrupted.header_inspector = [&during](const QString& file) {
        during.request_stop();
        return readPhotoHeader(file);
    };
    EXPECT_THROW(preparePhotoImportRecords(paths, nullptr, interrupted), CooperativeCancellationError);

    PhotoImportPreflightOptions zeroSize;
    zeroSize.header_inspector = [](const QString&) { return PhotoHeaderInspection{}; };
    EXPECT_THROW(preparePhotoImportRecords(paths, nullptr, zeroSize), RuntimeAssertError);
}

TEST_F(PhotoHeaderPreflight, TemporalCamerasKeepOneSizeAcrossMoments)
{
    // Two moments of two cameras, moment-major.
    TemporalImageGridDiscovery grid;
    grid.accepted = true;
    grid.grid.id = "temporal-grid-0";
    grid.grid.moments = {{"moment-0", "t0", 0}, {"moment-1", "t1", 1}};
    grid.grid.cameras = {{"camera-0", "left/0001.jpg", 0}, {"camera-1", "right/0001.jpg", 1}};
    QStringList paths;
    for (const char* name : {"t0/left/0001.jpg", "t0/right/0001.jpg", "t1/left/0001.jpg", "t1/right/0001.jpg"}) {
        paths.push_back(path(QString::fromLatin1(name)));
    }
    for (std::uint64_t index = 0; index < 4; ++index) {
        grid.files.push_back({paths[static_cast<qsizetype>(index)], index / 2, index % 2});
    }
    QSize rightInMomentOne(4000, 3000);
    PhotoImportPreflightOptions options;
    options.header_inspector = [&](const QString& file) {
        PhotoHeaderInspection inspection;
        inspection.size = file.endsWith(QStringLiteral("t1/right/0001.jpg")) ? rightInMomentOne : QSize(4000, 3000);
        return inspection;
    };

    const PhotoImportPreflightResult same = preparePhotoImportRecords(paths, &grid, options);
    ASSERT_TRUE(same.ok);
    ASSERT_EQ(same.records.size(), 4U);
    EXPECT_EQ(same.records[3].temporalGridId, "temporal-grid-0");
    EXPECT_EQ(same.records[3].timeMomentId, "moment-1");
    EXPECT_EQ(same.records[3].temporalCameraId, "camera-1");
    EXPECT_EQ(same.records[0].timeMomentId, "moment-0");

    rightInMomentOne = QSize(3000, 4000);
    const PhotoImportPreflightResult differs = preparePhotoImportRecords(paths, &grid, options);
    EXPECT_FALSE(differs.ok);
    EXPECT_EQ(differs.title, QStringLiteral("Temporal camera image dimensions differ"));
    EXPECT_EQ(differs.detail, QStringLiteral("Camera right/0001.jpg has dimensions 4000x3000 in one moment and "
                                             "3000x4000 in %1.")
                                  .arg(paths[3]));
    EXPECT_TRUE(differs.records.empty());
    EXPECT_EQ(differs.temporal_validation_seconds, 0.0);
    EXPECT_EQ(differs.worker_telemetry.size(), 4U);

    // The grid must list the same paths in the same order.
    grid.files.pop_back();
    EXPECT_THROW(preparePhotoImportRecords(paths, &grid, options), RuntimeAssertError);
    grid.files.push_back({paths[2], 1, 1});
    EXPECT_THROW(preparePhotoImportRecords(paths, &grid, options), RuntimeAssertError);
}

}  // namespace
}  // namespace kestrivan::gui
