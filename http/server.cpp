#include "http/server.h"

Server::Server() {}
Server::~Server() {}
void Server::runOnce() {}
