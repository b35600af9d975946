#include "torprobe/form1.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "torprobe/resume_next.h"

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
    b->setAutoDefault(false);
    return b;
}

com::Bstr pathOf(const QLineEdit* box) {
    const QString text = box->text();
    return com::Bstr(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), size_t(text.size())));
}

QString qtext(const com::Bstr& value) {
    const std::u16string_view v = value.View();
    return QString(reinterpret_cast<const QChar*>(v.data()), qsizetype(v.size()));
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
    outer->addStretch(1);
    outer->addSpacing(12);
    outer->addLayout(bottom);
    resize(460, 236);

    connect(command1_, &QPushButton::clicked, this, &Form1::command1Click);
    connect(command2_, &QPushButton::clicked, this, &Form1::command2Click);
}

void Form1::command1Click() {
    ErrorTrap trap;
    ReaderRef reader(ReaderRef::Creation::Explicit);  // released when the handler returns
    trap.run([&] { return reader.create(); });
    trap.run([&] { return reader.call([&](ITorrentReader* r) { return r->Load(pathOf(text6_).get()); }); });
    showResults(reader, trap);
}

void Form1::command2Click() {
    ErrorTrap trap;
    // A new object for every click, made by the first statement that uses it.
    ReaderRef reader(ReaderRef::Creation::OnFirstUse);
    trap.run([&] { return reader.call([&](ITorrentReader* r) { return r->Open(pathOf(text6_).get()); }); });
    trap.run([&] { return reader.call([&](ITorrentReader* r) { return r->Parse(); }); });
    showResults(reader, trap);
}

void Form1::showResults(ReaderRef& reader, ErrorTrap& trap) {
    using TextMember = HRESULT (ITorrentReader::*)(BSTR*);
    auto setText = [&](QLineEdit* box, TextMember member) {
        com::Bstr value;
        if (trap.run([&] { return reader.call([&](ITorrentReader* r) { return (r->*member)(value.Out()); }); })) {
            box->setText(qtext(value));
        }
    };
    auto number = [&](HRESULT (ITorrentReader::*member)(LONG*), LONG& value) {
        return trap.run([&] { return reader.call([&](ITorrentReader* r) { return (r->*member)(&value); }); });
    };

    setText(text1_, &ITorrentReader::get_Name);
    setText(text2_, &ITorrentReader::get_Announce);
    LONG fileCount = 0;
    if (number(&ITorrentReader::get_FileCount, fileCount)) text3_->setText(QString::number(fileCount));
    setText(text4_, &ITorrentReader::get_InfoHash);
    setText(text5_, &ITorrentReader::get_TotalSize);

    LONG status = 0;
    if (number(&ITorrentReader::get_Status, status)) messageBox(QString::number(status), kProgramTitle);
    com::Bstr statusText;
    if (trap.run([&] {
            return reader.call([&](ITorrentReader* r) { return r->get_StatusText(statusText.Out()); });
        })) {
        messageBox(qtext(statusText), kProgramTitle);
    }

    if (trap.hasError()) {
        messageBox(trap.lastError().description, trap.lastError().source);
        trap.clear();
    }
}

void Form1::messageBox(const QString& text, const QString& caption) {
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, this);
    box.exec();
}

}  // namespace torprobe
