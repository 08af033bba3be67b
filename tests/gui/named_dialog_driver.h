#pragma once

#include <QApplication>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace kestrivan::test {

// Runs one step on each dialog that appears, matched by its object name, in
// order: a visible top-level widget with the expected name gets the step on
// the next timer turn. Other windows, such as the progress dialogs of project
// operations that are modal themselves, are left alone.
class NamedDialogDriver : public QObject {
public:
    using Step = std::pair<QString, std::function<void(QWidget*)>>;

    explicit NamedDialogDriver(std::vector<Step> steps) : steps_(std::move(steps))
    {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { turn(); });
        timer_.start();
    }

    std::size_t stepsRun() const { return next_; }

private:
    void turn()
    {
        if (next_ >= steps_.size()) {
            return;
        }
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && widget->objectName() == steps_[next_].first) {
                steps_[next_++].second(widget);
                return;
            }
        }
    }

    std::vector<Step> steps_;
    std::size_t next_ = 0;
    QTimer timer_;
};

} // namespace kestrivan::test
