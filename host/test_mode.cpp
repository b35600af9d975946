#include "host/test_mode.h"

#include <cstdio>

int runTestMode() {
    std::printf("test mode is not available yet\r\n");
    return 1;
}
