// The start of the tracker program: banner, usage text, the choice of run mode from the command line
// or the console menu, and the modes themselves (install, remove, test, debug, service), which make
// the one server and wire the tracker into it. Thread: the main thread.
#pragma once

#include <memory>
#include <string>

class Server;

// The server of debug and service mode, made by runTracker; destroyed by a fatal error.
extern std::unique_ptr<Server> theServer;

// The run routine of debug and service mode (caller has set serviceMode and running): seeds rand(),
// starts the clock, completes vossac.cfg with bt_debug, saves it and creates theServer with the
// tracker as its handler. A failure inside ends the process through Log::fatal.
void runTracker();

// The name for the usage text and the service unit: argv[0] with every ".exe" taken out, then ".exe"
// appended once.
std::string programName(const char* argv0);

// Prints the menu and reads one decimal number from standard input: -1 when what was typed is not a
// number (the rest of that line is dropped), 0 at the end of input, as choice 0 would.
int showMenu();

// The whole program: returns the exit status (0, or 1 after test mode).
int runProgram(int argc, char** argv);
