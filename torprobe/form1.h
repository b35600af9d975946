// Form1, torprobe's one window: five text boxes for what the TorrentReader component reports, the path
// box and two buttons that load the path in one step (Command1) or two (Command2). GUI thread only.
#pragma once

#include <QWidget>

class QLineEdit;
class QPushButton;

namespace torprobe {

class ErrorTrap;
class ReaderRef;

class Form1 : public QWidget {
    Q_OBJECT

public:
    explicit Form1(QWidget* parent = nullptr);

private slots:
    void command1Click();
    void command2Click();

private:
    // The statements both handlers share after loading: the five boxes, the two result boxes and
    // the box for the last error.
    void showResults(ReaderRef& reader, ErrorTrap& trap);
    void messageBox(const QString& text, const QString& caption);

    // Owned by the widget tree; found by their object names ("Text1" ... "Command2").
    QLineEdit* text1_;
    QLineEdit* text2_;
    QLineEdit* text3_;
    QLineEdit* text4_;
    QLineEdit* text5_;
    QLineEdit* text6_;
    QPushButton* command1_;
    QPushButton* command2_;
};

}  // namespace torprobe
