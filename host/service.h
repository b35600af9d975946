// The service host: the systemd unit VossaService (install, remove) and service mode, where the
// service manager starts the program and SIGTERM stops it.
#pragma once

#include <string>

bool installService(const std::string& programName);
bool removeService();
// Runs the service when started by the service manager; returns at once otherwise.
void runServiceDispatcher();
