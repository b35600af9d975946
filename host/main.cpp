// The tracker program vossad: reads the command line and runs the chosen mode.
#include "host/run_modes.h"
#include "os/console.h"

int main(int argc, char** argv) {
    os::useExactConsoleOutput();
    return runProgram(argc, argv);
}
