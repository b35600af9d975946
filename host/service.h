// The service host: the service entry VossaService (install, remove) and service mode, where the
// system's service manager starts the program and its stop control ends the loop.
#pragma once

#include <string>

bool installService(const std::string& programName);
bool removeService();
// Runs the service when started by the service manager; returns at once otherwise.
void runServiceDispatcher();
