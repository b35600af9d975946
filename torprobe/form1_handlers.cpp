/*
 * Runs each button's work as a row of separate statements, each one wrapped in ErrorTrap::run so
 * that a failure does not stop those after it. A handler loads the path through its ReaderRef,
 * then showResults reads the values into the form and ends with the last error, if there was one.
 * The trap and the reader are locals, so neither an error nor an object passes from one click to
 * the next.
 */
#include "torprobe/form1_handlers.h"

#include "torprobe/resume_next.h"

namespace torprobe {
namespace {

com::Bstr pathOf(const Form1View& form) { return com::Bstr(std::u16string_view(form.text(TextBox::Text6))); }

std::u16string decimal(LONG value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

// The statements both handlers share after loading: the five boxes, the two result boxes and the box
// for the last error.
void showResults(Form1View& form, ReaderRef& reader, ErrorTrap& trap) {
    using TextMember = HRESULT (ITorrentReader::*)(BSTR*);
    // The trap encloses reader.call, so a missing object counts as a failed statement just as a
    // failing member does.
    auto text = [&](TextMember member, com::Bstr& value) {
        return trap.run([&] { return reader.call([&](ITorrentReader* r) { return (r->*member)(value.Out()); }); });
    };
    auto setText = [&](TextBox box, TextMember member) {
        com::Bstr value;
        // On failure the box keeps the text it had.
        if (text(member, value)) form.setText(box, value.View());
    };
    auto number = [&](HRESULT (ITorrentReader::*member)(LONG*), LONG& value) {
        return trap.run([&] { return reader.call([&](ITorrentReader* r) { return (r->*member)(&value); }); });
    };

    setText(TextBox::Text1, &ITorrentReader::get_Name);
    setText(TextBox::Text2, &ITorrentReader::get_Announce);
    LONG fileCount = 0;
    if (number(&ITorrentReader::get_FileCount, fileCount)) form.setText(TextBox::Text3, decimal(fileCount));
    setText(TextBox::Text4, &ITorrentReader::get_InfoHash);
    setText(TextBox::Text5, &ITorrentReader::get_TotalSize);

    LONG status = 0;
    if (number(&ITorrentReader::get_Status, status)) form.messageBox(decimal(status), kProgramTitle16);
    com::Bstr statusText;
    if (text(&ITorrentReader::get_StatusText, statusText)) form.messageBox(statusText.View(), kProgramTitle16);

    // This comes after both result boxes, so the error box is the last one shown. Its caption is
    // the source of the error.
    if (trap.hasError()) {
        form.messageBox(trap.lastError().description, trap.lastError().source);
        trap.clear();
    }
}

}  // namespace

void Command1Click(Form1View& form) {
    ErrorTrap trap;
    ReaderRef reader(ReaderRef::Creation::Explicit);  // released when the handler returns
    trap.run([&] { return reader.create(); });
    // The path is read only once there is an object, and the temporary Bstr lives until Load has
    // returned.
    trap.run([&] { return reader.call([&](ITorrentReader* r) { return r->Load(pathOf(form).get()); }); });
    showResults(form, reader, trap);
}

void Command2Click(Form1View& form) {
    ErrorTrap trap;
    // A new object for every click, made by the first statement that uses it.
    ReaderRef reader(ReaderRef::Creation::OnFirstUse);
    trap.run([&] { return reader.call([&](ITorrentReader* r) { return r->Open(pathOf(form).get()); }); });
    // Parse is called even when Open failed, and its own failure then replaces the one from Open.
    trap.run([&] { return reader.call([&](ITorrentReader* r) { return r->Parse(); }); });
    showResults(form, reader, trap);
}

}  // namespace torprobe
