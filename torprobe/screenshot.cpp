// torprobe_screenshot: makes torprobe's picture in docs/components.md. Opens Form1, loads the given .torrent
// with Command1, and when the second message box (the status text) shows, moves it beside the window
// and saves the screen area of both as a PNG. Run on a real display server, e.g. under xvfb-run.
//   torprobe_screenshot <file.torrent> <out.png>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstdio>

#include "torprobe/form1.h"
#include "torprobe/message_box_answerer.h"
#include "torprobe/resume_next.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(torprobe::kProgramTitle));
    if (argc != 3) {
        std::fprintf(stderr, "usage: torprobe_screenshot <file.torrent> <out.png>\n");
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[2]);
    torprobe::Form1 form;
    form.findChild<QLineEdit*>("Text6")->setText(QString::fromLocal8Bit(argv[1]));
    form.show();

    bool saved = false;
    int shown = 0;
    torprobe::MessageBoxAnswerer answerer([&](QMessageBox* box) {
        if (++shown != 2) return;
        const QRect frame = form.frameGeometry();
        box->move(frame.right() + 16, frame.top() + 40);
        // Give the display server time to map and paint the moved box before reading the screen.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 600) QApplication::processEvents(QEventLoop::AllEvents, 20);
        const QRect area = frame.united(box->frameGeometry()).adjusted(-8, -8, 8, 8);
        QScreen* screen = QGuiApplication::primaryScreen();
        const QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
        saved = shot.save(output, "PNG");
    });
    QTimer::singleShot(500, &form, [&] { form.findChild<QPushButton*>("Command1")->click(); });
    QTimer::singleShot(2500, &app, &QApplication::quit);
    QApplication::exec();
    if (!saved) std::fprintf(stderr, "torprobe_screenshot: no picture saved\n");
    return saved ? 0 : 1;
}
