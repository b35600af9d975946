// The "-test" run mode: one connection to the database with the configured settings and one test
// query; prints the outcome and returns the exit status (always 1).
#pragma once

int runTestMode();
