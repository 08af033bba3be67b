#include "gui/viewer_task_gate.h"

#include "base/rassert/rassert.h"

#include <QEventLoop>
#include <QPointer>
#include <QProgressDialog>

#include <exception>

namespace kestrivan::gui {

ViewerTaskGate::ViewerTaskGate(ReleaseRequest request, QObject* parent) : QObject(parent), request_(std::move(request))
{
}

bool ViewerTaskGate::acquire(QWidget* requester)
{
    ++users_;
    if (users_ == 1 && !draining_ && request_) {
        draining_ = true;
        QPointer<ViewerTaskGate> self(this);
        const auto finish = [self](const QString& error) {
            if (!self) {
                return;
            }
            self->error_ = error;
            self->draining_ = false;
            emit self->drained();
        };
        try {
            request_(finish);
        } catch (const std::exception& failure) {
            finish(QStringLiteral("Viewer resource release launch failed: %1").arg(QString::fromUtf8(failure.what())));
        } catch (...) {
            finish(QStringLiteral("Unknown viewer resource release launch failure"));
        }
    }
    if (draining_) {
        QProgressDialog progress(QStringLiteral("Releasing 3DGS viewer resources\u2026"), QString(), 0, 0, requester);
        progress.setObjectName(QStringLiteral("kestrivan.viewer.resource_release"));
        progress.setWindowModality(Qt::ApplicationModal);
        QEventLoop loop;
        // Connected before the test below, so a completion in between is not missed.
        connect(this, &ViewerTaskGate::drained, &loop, &QEventLoop::quit);
        if (draining_) {
            progress.show();
            loop.exec();
        }
    }
    return error_.isEmpty();
}

void ViewerTaskGate::release()
{
    RASSERT(users_ > 0);
    --users_;
    if (users_ == 0 && !draining_) {
        emit released();
    }
}

} // namespace kestrivan::gui
