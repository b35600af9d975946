// torprobe_driver: drives torprobe's Win32 dialog from outside the process, for the Wine tests and the
// picture in docs/components.md. It finds the window by its caption, reads and sets control texts with window
// messages and answers the message boxes a click shows; the clicks themselves come from the X server
// (xdotool), as a user's would. Results go to a JSON file, as Wine's output pipes are unreliable.
//   torprobe_driver form <out.json>             wait for Form1; its and its controls' rectangles and texts
//   torprobe_driver settext <box 1-6> <text>    set a text box
//   torprobe_driver answer <out.json> [<keep>]  wait for the click's first message box, then record and
//                                               answer each until the click is done; with <keep>, leave
//                                               that box (1-based) open beside the form and stop there
//   torprobe_driver close                       close Form1 as its close button would
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "torprobe/form1_dialog_ids.h"

namespace {

constexpr DWORD kWaitMs = 60000;

std::string json(const std::wstring& text) {
    std::string out = "\"";
    for (wchar_t c : text) {
        if (c == L'"' || c == L'\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
            out += escaped;
        }
    }
    return out + "\"";
}

// WM_GETTEXT rather than GetWindowText, which does not ask a control of another process for its text.
std::wstring textOf(HWND window) {
    std::wstring text(static_cast<size_t>(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0)) + 1, L'\0');
    text.resize(static_cast<size_t>(
        SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()))));
    return text;
}

std::string rectOf(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    char out[96];
    std::snprintf(out, sizeof out, "[%ld, %ld, %ld, %ld]", r.left, r.top, r.right, r.bottom);
    return out;
}

std::string describe(HWND window) { return "{\"rect\": " + rectOf(window) + ", \"text\": " + json(textOf(window)) + "}"; }

bool writeFile(const wchar_t* path, const std::string& content) {
    FILE* file = _wfopen(path, L"wb");
    if (file == nullptr) return false;
    const bool ok = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    return std::fclose(file) == 0 && ok;
}

HWND findForm() {
    for (DWORD waited = 0; waited < kWaitMs; waited += 20) {
        HWND form = FindWindowW(L"#32770", L"Form1");
        if (form != nullptr && GetDlgItem(form, IDC_COMMAND2) != nullptr && IsWindowVisible(form)) return form;
        Sleep(20);
    }
    std::fprintf(stderr, "torprobe_driver: no Form1 window\n");
    return nullptr;
}

// A message box is a dialog of the form's thread other than the form itself.
HWND findBox(HWND form) {
    struct Search {
        HWND form;
        HWND box;
    } search{form, nullptr};
    EnumThreadWindows(
        GetWindowThreadProcessId(form, nullptr),
        [](HWND window, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            wchar_t name[16];
            if (window == s->form || GetClassNameW(window, name, 16) == 0 || std::wstring(name) != L"#32770") return TRUE;
            s->box = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.box;
}

// Waits until the form's thread next takes messages: it is then either inside a message box's
// loop or back in the form's own, done with the click.
void roundTrip(HWND form) {
    DWORD_PTR ignored;
    SendMessageTimeoutW(form, WM_NULL, 0, 0, SMTO_NORMAL, kWaitMs, &ignored);
}

HWND nextBox(HWND form, bool first) {
    for (DWORD waited = 0; waited < kWaitMs; waited += 10) {
        if (!first) roundTrip(form);
        HWND box = findBox(form);
        if (box != nullptr) {
            while (!IsWindowVisible(box) && IsWindow(box)) Sleep(10);
            roundTrip(form);
            return box;
        }
        // Twice in a row no box and the form enabled: the click has ended.
        if (!first && IsWindowEnabled(form)) {
            roundTrip(form);
            if (findBox(form) == nullptr && IsWindowEnabled(form)) return nullptr;
        } else {
            Sleep(10);
        }
    }
    return nullptr;
}

int form(const wchar_t* out) {
    HWND form = findForm();
    if (form == nullptr) return 1;
    std::string content = "{\"Form1\": " + describe(form);
    const std::pair<const char*, int> controls[] = {
        {"Text1", IDC_TEXT1}, {"Text2", IDC_TEXT2}, {"Text3", IDC_TEXT3},       {"Text4", IDC_TEXT4},
        {"Text5", IDC_TEXT5}, {"Text6", IDC_TEXT6}, {"Command1", IDC_COMMAND1}, {"Command2", IDC_COMMAND2}};
    for (const auto& [name, id] : controls) content += std::string(", \"") + name + "\": " + describe(GetDlgItem(form, id));
    return writeFile(out, content + "}\n") ? 0 : 1;
}

int setText(int box, const wchar_t* text) {
    HWND form = findForm();
    if (form == nullptr || box < 1 || box > 6) return 1;
    return SendMessageW(GetDlgItem(form, IDC_TEXT1 + box - 1), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? 0 : 1;
}

int answer(const wchar_t* out, int keep) {
    HWND form = findForm();
    if (form == nullptr) return 1;
    std::string content = "{\"boxes\": [";
    int count = 0;
    for (HWND box = nextBox(form, true); box != nullptr; box = nextBox(form, false)) {
        // The text of a message box is its static control 0xFFFF.
        const std::wstring text = textOf(GetDlgItem(box, 0xFFFF));
        content += std::string(count++ ? ", " : "") + "{\"caption\": " + json(textOf(box)) + ", \"text\": " + json(text) + "}";
        if (count == keep) {
            RECT f{};
            GetWindowRect(form, &f);
            SetWindowPos(box, HWND_TOP, f.right + 16, f.top + 40, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
            RedrawWindow(box, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
            roundTrip(form);
            return writeFile(out, content + "], \"kept\": {\"rect\": " + rectOf(box) + "}, \"form\": {\"rect\": " +
                                      rectOf(form) + "}}\n")
                       ? 0
                       : 1;
        }
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
        for (DWORD waited = 0; IsWindow(box) && waited < kWaitMs; waited += 10) Sleep(10);
    }
    return writeFile(out, content + "]}\n") ? 0 : 1;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 2) {
        std::fprintf(stderr, "usage: torprobe_driver form|settext|answer ...\n");
        return 2;
    }
    const std::wstring command = argv[1];
    if (command == L"form" && argc == 3) return form(argv[2]);
    if (command == L"settext" && argc == 4) return setText(_wtoi(argv[2]), argv[3]);
    if (command == L"answer" && argc >= 3) return answer(argv[2], argc > 3 ? _wtoi(argv[3]) : 0);
    if (command == L"close") {
        HWND form = findForm();
        return form != nullptr && PostMessageW(form, WM_CLOSE, 0, 0) ? 0 : 1;
    }
    std::fprintf(stderr, "torprobe_driver: unknown command\n");
    return 2;
}
