/*
 * Converts with localtime_s, which takes the result first and returns 0 on success.
 */
#include "os/local_time.h"

namespace os {

bool localTime(std::time_t when, std::tm& local) {
    local = std::tm{};
    return localtime_s(&local, &when) == 0;
}

}  // namespace os
