// Form1 as a Win32 dialog, torprobe's window on Windows (Qt is not there for the cross build): the
// template in form1_dialog.rc, the handlers shared with the Qt form (form1_handlers.h).
// Ownership: the caller owns the object; the window lives while run() runs. GUI thread only.
#pragma once

#include <windows.h>

#include "torprobe/form1_handlers.h"

namespace torprobe {

class Form1Dialog : public Form1View {
public:
    // Shows the window and returns when it is closed.
    INT_PTR run(HINSTANCE instance);

    std::u16string text(TextBox box) const override;
    void setText(TextBox box, std::u16string_view text) override;
    void messageBox(std::u16string_view text, std::u16string_view caption) override;

private:
    static INT_PTR CALLBACK procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
    HWND control(TextBox box) const;

    HWND dialog_ = nullptr;
};

}  // namespace torprobe
