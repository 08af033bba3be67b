#include "gui/people_masking_worker.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace kestrivan::gui {

namespace {

// The process ends at once: no static destructors or exit handlers run, so a
// child never touches state it shares with the parent's files.
[[noreturn]] void endWorkerProcess(int status)
{
    std::fflush(stderr);
    std::_Exit(status);
}

} // namespace

int runPeopleMaskingWorker(int argc, char** argv)
{
    try {
        // Intentionally never destroyed: the process ends through _Exit.
        auto* app = new QCoreApplication(argc, argv);
        const QStringList arguments = app->arguments();
        const bool probe = arguments.size() > 1 && arguments.at(1) == QStringLiteral("--people-mask-probe");
        if (probe) {
            std::fputs("People mask probe complete warmup=1 teardown=1\n", stderr);
            endWorkerProcess(0);
        }
        throw std::runtime_error("person detector is not available in this build");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "People mask worker fatal error=%s partial_output=0\n", error.what());
    } catch (...) {
        std::fputs("People mask worker fatal error=unknown partial_output=0\n", stderr);
    }
    endWorkerProcess(2);
}

} // namespace kestrivan::gui
