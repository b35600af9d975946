// The "-test" run mode: one connection to the data source the tracker uses (its connection string,
// else its named data source) and one test query; prints the outcome and returns the exit status
// (always 1).
#pragma once

int runTestMode();
