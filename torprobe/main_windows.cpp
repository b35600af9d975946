// torprobe on Windows: shows what the TorrentReader component reports for a .torrent file, in the
// Win32 dialog form of Form1.
#include <objbase.h>
#include <windows.h>

#include "torprobe/form1_dialog.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    CoInitialize(nullptr);
    torprobe::Form1Dialog form;
    const INT_PTR status = form.run(instance);
    CoUninitialize();
    return static_cast<int>(status);
}
