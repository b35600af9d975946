// The product's name, version and credits, shown by the banner, the information page and the service.
#pragma once

inline constexpr const char kProductName[] = "Vossa";
inline constexpr const char kVersionText[] = "BETA 2.0";
inline constexpr const char kAuthorCredit[] = "zolt (zolt@vossa-tracker.org)";
inline constexpr const char kHomePage[] = "http://www.vossa-tracker.org/";
inline constexpr const char kMessengerLabel[] = "QQ:";
inline constexpr const char kMessengerNumber[] = "80125467";
inline constexpr const char kServiceName[] = "VossaService";
