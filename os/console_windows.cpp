/*
 * Puts both output streams into binary mode, and reads one key without echo or one byte of
 * redirected input.
 */
#include <conio.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "os/console.h"

namespace os {

void useExactConsoleOutput() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void waitForKey() {
    if (_isatty(_fileno(stdin))) {
        _getch();
        return;
    }
    unsigned char key;
    if (_read(_fileno(stdin), &key, 1) < 0) return;
}

}  // namespace os
