#include "host/service.h"

#include <cstdio>

bool installService(const std::string&) {
    std::printf("service install is not available yet\r\n");
    return false;
}
bool removeService() {
    std::printf("service removal is not available yet\r\n");
    return false;
}
void runServiceDispatcher() {}
