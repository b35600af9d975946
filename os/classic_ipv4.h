// The classic IPv4 address text as the C libraries of Unix read it (inet_aton): one to four parts
// separated by dots, each decimal, octal after a leading 0 or hexadecimal after 0x; the last part
// fills the bytes left; anything after a blank is ignored. For systems whose library lacks it.
// Thread: any (pure).
#pragma once

#include <cstdint>

namespace os {

// The address in host byte order; false when the text is not one.
bool readClassicIpv4(const char* text, std::uint32_t& address);

}  // namespace os
