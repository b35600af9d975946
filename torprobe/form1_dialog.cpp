/*
 * Runs the form as a modal Win32 dialog and passes its button clicks to the shared handlers. run()
 * sends its own address through the dialog call to procedure(), which stores it with the window at
 * WM_INITDIALOG and finds the object there for later messages. The handlers then read and write
 * the controls through dialog_, so they depend on that first message.
 */
#include "torprobe/form1_dialog.h"

#include "torprobe/form1_dialog_ids.h"

namespace torprobe {
namespace {

// wchar_t is UTF-16 on Windows, so the texts pass unit by unit.
std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

INT_PTR Form1Dialog::run(HINSTANCE instance) {
    return DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_FORM1), nullptr, &Form1Dialog::procedure,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK Form1Dialog::procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* form = reinterpret_cast<Form1Dialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG:
            // DWLP_USER is not yet filled here, so the object comes from lparam, the value run()
            // passed.
            form = reinterpret_cast<Form1Dialog*>(lparam);
            form->dialog_ = dialog;
            SetWindowLongPtrW(dialog, DWLP_USER, lparam);
            return TRUE;
        case WM_COMMAND:
            // Enter and Escape (IDOK, IDCANCEL) do nothing: the buttons are the form's only actions.
            if (form == nullptr || HIWORD(wparam) != BN_CLICKED) return FALSE;
            if (LOWORD(wparam) == IDC_COMMAND1) Command1Click(*form);
            if (LOWORD(wparam) == IDC_COMMAND2) Command2Click(*form);
            return TRUE;
        case WM_CLOSE:
            EndDialog(dialog, 0);
            return TRUE;
        default:
            return FALSE;
    }
}

// This needs the text box identifiers to be consecutive and in TextBox order: Text6 is 101 + 5 =
// 106, IDC_TEXT6.
HWND Form1Dialog::control(TextBox box) const { return GetDlgItem(dialog_, IDC_TEXT1 + static_cast<int>(box)); }

std::u16string Form1Dialog::text(TextBox box) const {
    const HWND edit = control(box);
    // The extra unit is for the terminating null. The reported length may exceed the real one, so
    // the string is cut to the count actually copied.
    std::wstring value(static_cast<size_t>(GetWindowTextLengthW(edit)) + 1, L'\0');
    value.resize(static_cast<size_t>(GetWindowTextW(edit, value.data(), static_cast<int>(value.size()))));
    return std::u16string(value.begin(), value.end());
}

void Form1Dialog::setText(TextBox box, std::u16string_view text) { SetWindowTextW(control(box), wide(text).c_str()); }

void Form1Dialog::messageBox(std::u16string_view text, std::u16string_view caption) {
    MessageBoxW(dialog_, wide(text).c_str(), wide(caption).c_str(), MB_OK);
}

}  // namespace torprobe
