// torprobe: shows what the TorrentReader component reports for a .torrent file.
#include <QApplication>

#include "torprobe/form1.h"
#include "torprobe/resume_next.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(torprobe::kProgramTitle));
    CoInitialize(nullptr);
    torprobe::Form1 form;
    form.show();
    const int status = QApplication::exec();
    CoUninitialize();
    return status;
}
