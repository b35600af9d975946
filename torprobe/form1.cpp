/*
 * Builds a Qt window with six line edits and two buttons and hands it to the shared click handlers
 * as a Form1View. The constructor makes the widgets, lays them out and connects each button; a
 * click then runs its handler inside the signal. The handler comes back through text, setText and
 * messageBox, and the first two reach a line edit by way of box().
 */
#include "torprobe/form1.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace torprobe {
namespace {

QLineEdit* textBox(QWidget* parent, const char* name, const QString& text) {
    auto* box = new QLineEdit(text, parent);
    box->setObjectName(QString::fromLatin1(name));
    return box;
}

QPushButton* button(QWidget* parent, const char* name) {
    auto* b = new QPushButton(QString::fromLatin1(name), parent);
    b->setObjectName(QString::fromLatin1(name));
    // An auto-default button in a dialog is pressed by Enter from a line edit; with this off,
    // Enter in the path box starts no load.
    b->setAutoDefault(false);
    return b;
}

// QChar and char16_t are both one UTF-16 unit, so the cast needs no conversion. The length is
// passed along, so the view need not end in a null.
QString qtext(std::u16string_view text) {
    return QString(reinterpret_cast<const QChar*>(text.data()), qsizetype(text.size()));
}

}  // namespace

Form1::Form1(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Form1"));

    const QString initial = QStringLiteral("Text1");
    text1_ = textBox(this, "Text1", initial);
    text2_ = textBox(this, "Text2", initial);
    text3_ = textBox(this, "Text3", initial);
    text4_ = textBox(this, "Text4", initial);
    text5_ = textBox(this, "Text5", initial);
    text6_ = textBox(this, "Text6", QStringLiteral("e:\\1.torrent"));
    command1_ = button(this, "Command1");
    command2_ = button(this, "Command2");

    // The five result boxes share one column, indented a little; the path box starts further left
    // on the bottom row and leaves room for the buttons, so it is shorter.
    auto* column = new QVBoxLayout;
    column->setContentsMargins(16, 0, 0, 0);
    column->setSpacing(10);
    for (QLineEdit* box : {text1_, text2_, text3_, text4_, text5_}) column->addWidget(box);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(text6_, 1);
    bottom->addWidget(command1_);
    bottom->addWidget(command2_);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 14, 16, 12);
    outer->addLayout(column);
    // The stretch takes up extra height, and the spacing after it keeps 12 pixels free when there
    // is none.
    outer->addStretch(1);
    outer->addSpacing(12);
    outer->addLayout(bottom);
    resize(460, 236);

    connect(command1_, &QPushButton::clicked, this, [this] { Command1Click(*this); });
    connect(command2_, &QPushButton::clicked, this, [this] { Command2Click(*this); });
}

QLineEdit* Form1::box(TextBox which) const {
    // The order must match TextBox, whose value is the index: Text6 is 5 and gives text6_.
    QLineEdit* const boxes[] = {text1_, text2_, text3_, text4_, text5_, text6_};
    return boxes[static_cast<int>(which)];
}

std::u16string Form1::text(TextBox which) const {
    // The named copy keeps the buffer behind utf16() alive while the units are copied.
    const QString value = box(which)->text();
    return std::u16string(reinterpret_cast<const char16_t*>(value.utf16()), size_t(value.size()));
}

void Form1::setText(TextBox which, std::u16string_view value) { box(which)->setText(qtext(value)); }

void Form1::messageBox(std::u16string_view text, std::u16string_view caption) {
    QMessageBox box(QMessageBox::NoIcon, qtext(caption), qtext(text), QMessageBox::Ok, this);
    box.exec();
}

}  // namespace torprobe
