#pragma once

#include <QApplication>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace kestrivan::test {

// Drives modal boxes from inside their own event loops: whenever a modal
// widget is active, the next step is run on it (one step per timer turn), so
// a dialog that stays open after a click gets the following step next turn.
class ModalDriver : public QObject {
public:
    using Step = std::function<void(QWidget*)>;

    explicit ModalDriver(std::vector<Step> steps) : steps_(std::move(steps))
    {
        timer_.setInterval(15);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { turn(); });
        timer_.start();
    }

    std::size_t stepsRun() const { return next_; }

private:
    void turn()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || next_ >= steps_.size()) {
            return;
        }
        steps_[next_++](modal);
    }

    std::vector<Step> steps_;
    std::size_t next_ = 0;
    QTimer timer_;
};

} // namespace kestrivan::test
