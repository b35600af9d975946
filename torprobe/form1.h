// Form1, torprobe's one window in Qt: five text boxes for what the TorrentReader component reports, the
// path box and two buttons that load the path in one step (Command1) or two (Command2); the handlers
// themselves are toolkit-free (form1_handlers.h). GUI thread only.
#pragma once

#include <QWidget>

#include "torprobe/form1_handlers.h"

class QLineEdit;
class QPushButton;

namespace torprobe {

class Form1 : public QWidget, public Form1View {
    Q_OBJECT

public:
    explicit Form1(QWidget* parent = nullptr);

    std::u16string text(TextBox box) const override;
    void setText(TextBox box, std::u16string_view text) override;
    void messageBox(std::u16string_view text, std::u16string_view caption) override;

private:
    QLineEdit* box(TextBox which) const;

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
