// The tracker program vossad: reads the command line and runs the chosen mode.
#include "host/run_modes.h"

int main(int argc, char** argv) { return runProgram(argc, argv); }
