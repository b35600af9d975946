#include "http/server_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/readme_table.h"

namespace {

std::string storedWhen(const ServerSetting& setting) {
    if (!setting.stored) return "never";
    return setting.lowest == 0 ? "missing or negative" : "missing or below " + std::to_string(setting.lowest);
}

}  // namespace

// The settings document's table starts with the server's settings: the same settings, defaults and
// storing rules as the table Server::Server reads them through, in the same order.
TEST(ServerSettingsTable, DocumentTableFollowsIt) {
    const std::vector<std::string> rows =
        readmeTableRows(std::string(VOSSA_SOURCE_DIR) + "/docs/settings.md", "Every setting");
    ASSERT_GE(rows.size(), kServerSettingCount);
    for (std::size_t i = 0; i < kServerSettingCount; ++i) {
        const ServerSetting& setting = kServerSettings[i];
        std::string value = setting.kind == ServerSettingKind::Integer ? std::to_string(setting.intDefault)
                                                                      : std::string(setting.textDefault);
        if (setting.kind == ServerSettingKind::Text) value = value.empty() ? "empty" : "`" + value + "`";
        const std::string expected =
            "| `" + std::string(setting.name) + "` | " + value + " | " + storedWhen(setting) + " | ";
        EXPECT_EQ(rows[i].substr(0, expected.size()), expected);
    }
}

// Only the settings that always were written back are stored, in the order vossac.cfg gets them.
TEST(ServerSettingsTable, StoredSettingsAreTheFirstThree) {
    std::vector<std::string> stored;
    for (const ServerSetting& setting : kServerSettings) {
        if (setting.stored) stored.push_back(setting.name);
    }
    EXPECT_EQ(stored, (std::vector<std::string>{"port", "socket_timeout", "timeout_check_interval"}));
}
