// The console of a program run by hand: its output bytes exactly as written, and the wait for one key.
// Thread: the main thread.
#pragma once

namespace os {

// Standard output passes "\r\n" through unchanged (Windows would otherwise add a carriage return
// to every line feed). Called once before the first output.
void useExactConsoleOutput();
// One key from the console: any key on a terminal, otherwise one byte; end of input returns at once.
void waitForKey();

}  // namespace os
