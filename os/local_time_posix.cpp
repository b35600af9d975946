/*
 * Converts with localtime_r, which fills the caller's struct, not a shared one.
 */
#include "os/local_time.h"

namespace os {

bool localTime(std::time_t when, std::tm& local) {
    local = std::tm{};
    return localtime_r(&when, &local) != nullptr;
}

}  // namespace os
