// Form1's two click handlers as statement sequences, apart from any window toolkit: they read and set
// the six text boxes and show message boxes through Form1View, which each form (the Qt window, the
// Win32 dialog) implements once. GUI thread only.
#pragma once

#include <string>
#include <string_view>

namespace torprobe {

enum class TextBox { Text1, Text2, Text3, Text4, Text5, Text6 };

// The window as the handlers see it. Texts are UTF-16.
class Form1View {
public:
    virtual std::u16string text(TextBox box) const = 0;
    virtual void setText(TextBox box, std::u16string_view text) = 0;
    // A modal box with the OK button only; returns when it is closed.
    virtual void messageBox(std::u16string_view text, std::u16string_view caption) = 0;

protected:
    ~Form1View() = default;
};

// Loads the path in Text6 in one step (member 5) on a new object, then shows the results.
void Command1Click(Form1View& form);
// Loads it in two steps (members 8 and 6) on an object made at first use, then shows the results.
void Command2Click(Form1View& form);

}  // namespace torprobe
