// For torprobe's tests and screenshot: while alive, answers every message box the program shows by
// pressing OK, after recording its caption and text (and handing it to an optional callback first).
// GUI thread only.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <functional>

namespace torprobe {

class MessageBoxAnswerer : public QObject {
public:
    struct Box {
        QString caption;
        QString text;
        bool operator==(const Box&) const = default;
    };

    explicit MessageBoxAnswerer(std::function<void(QMessageBox*)> onShown = {}) : onShown_(std::move(onShown)) {
        connect(&timer_, &QTimer::timeout, this, &MessageBoxAnswerer::answer);
        timer_.start(5);
    }

    const QList<Box>& boxes() const { return boxes_; }

private:
    void answer() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible() || box == last_) return;
        last_ = box;
        boxes_.append(Box{box->windowTitle(), box->text()});
        if (onShown_) onShown_(box);
        box->button(QMessageBox::Ok)->click();
    }

    std::function<void(QMessageBox*)> onShown_;
    QTimer timer_;
    QPointer<QMessageBox> last_;
    QList<Box> boxes_;
};

}  // namespace torprobe
