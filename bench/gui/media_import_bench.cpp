// A photo import of 1,000 generated 1024x768 JPEGs with EXIF through the
// controller into a temporary project, against a plain loop that reads the
// same photos' headers with QImageReader, and the longest gap of the
// interface thread's event loop while the import runs and while the Photos
// gallery opens (a 16 ms timer stamps the loop).

#include "gui/gui_app_state.h"
#include "gui/main_window_controller.h"
#include "io/image_io.h"
#include "project/project_service/application_paths.h"
#include "project/project_service/project_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

namespace {

using namespace kestrivan;

constexpr int kPhotoCount = 1000;

QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "kestrivan_bench_gui";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

const QStringList& photos()
{
    static QTemporaryDir folder;
    static QStringList paths = [] {
        QStringList list;
        base::image::Image image(1024, 768, base::image::PixelFormat::Rgb8);
        io::ImageWriteOptions options;
        io::ImageMetadata metadata;
        metadata.make = "Kestrel";
        metadata.model = "K1";
        metadata.focal_length_mm = 4.5;
        options.exif_metadata = metadata;
        for (int i = 0; i < kPhotoCount; ++i) {
            std::uint8_t* pixel = image.data();
            for (std::size_t n = 0; n < 1024U * 768U * 3U; ++n) {
                pixel[n] = static_cast<std::uint8_t>(n * 7 + static_cast<std::size_t>(i));
            }
            const QString path = folder.filePath(QStringLiteral("p%1.jpg").arg(i, 4, 10, QLatin1Char('0')));
            io::writeImage(path.toStdString(), image, options);
            list << path;
        }
        return list;
    }();
    return paths;
}

// The longest time between two turns of the interface thread's event loop.
class LoopGapProbe {
public:
    LoopGapProbe()
    {
        timer_.setInterval(16);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            longest_ = std::max(longest_, clock_.restart());
        });
        clock_.start();
        timer_.start();
    }
    double longestMs()
    {
        longest_ = std::max(longest_, clock_.restart());
        return static_cast<double>(longest_);
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 longest_ = 0;
};

void BM_HeaderLoop(benchmark::State& state)
{
    application();
    const QStringList& paths = photos();
    for (auto _ : state) {
        qint64 pixels = 0;
        for (const QString& path : paths) {
            QImageReader reader(path);
            pixels += reader.canRead() ? reader.size().width() : 0;
        }
        benchmark::DoNotOptimize(pixels);
    }
}
BENCHMARK(BM_HeaderLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PhotoImport(benchmark::State& state)
{
    application();
    const QStringList& paths = photos();
    double importStall = 0.0;
    double galleryStall = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir work;
        ApplicationPaths roots;
        roots.processingTempRoot = (work.path() + QStringLiteral("/temp")).toStdString();
        roots.recoveryRoot = (work.path() + QStringLiteral("/recovery")).toStdString();
        roots.projectCacheRoot = (work.path() + QStringLiteral("/cache")).toStdString();
        service::ProjectService service(roots);
        gui::GuiAppState appState;
        gui::MainWindowController controller(&service, nullptr);
        controller.setMediaImportAppState(&appState);
        state.ResumeTiming();
        {
            LoopGapProbe probe;
            if (!controller.importLocalSourcePaths(paths, gui::MainWindowController::AddPhotosAndVideosDialog)) {
                state.SkipWithError("import failed");
                return;
            }
            importStall = std::max(importStall, probe.longestMs());
        }
        state.PauseTiming();
        {
            QElapsedTimer gallery;
            gallery.start();
            controller.onProjectObjectOpenRequested(QStringLiteral("photos"), QStringLiteral("Photos"),
                                                    QStringLiteral("Root"));
            galleryStall = std::max(galleryStall, static_cast<double>(gallery.elapsed()));
        }
        service.closeProject(true);
        state.ResumeTiming();
    }
    state.counters["longest_gui_gap_import_ms"] = importStall;
    state.counters["gallery_open_ms"] = galleryStall;
}
BENCHMARK(BM_PhotoImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
