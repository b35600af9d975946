/*
 * Appends each line straight to one string, so the output follows the order of the calls and a
 * family has to be started before its samples. Both forms of sample write the name and any label,
 * then leave the number and the line feed to value.
 */
#include "tracker/metrics_text.h"

#include <cmath>
#include <cstdio>

void MetricsText::family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void MetricsText::sample(std::string_view name, double number) {
    text_.append(name);
    value(number);
}

void MetricsText::sample(std::string_view name, std::string_view label, std::string_view labelValue, double number) {
    text_.append(name).append("{").append(label).append("=\"");
    for (char c : labelValue) {
        if (c == '\\') {
            text_ += "\\\\";
        } else if (c == '"') {
            text_ += "\\\"";
        } else if (c == '\n') {
            text_ += "\\n";
        } else {
            text_ += c;
        }
    }
    text_ += "\"}";
    value(number);
}

void MetricsText::value(double number) {
    // Room to spare: a space, a sign, 16 digits, a line feed and the closing zero take 20 bytes.
    // Infinity and NaN fail the test below and take the second format.
    char digits[32];
    // Whole numbers as integers (counts up to 2^53 stay exact), others with enough precision.
    if (std::floor(number) == number && std::fabs(number) < 9007199254740992.0) {
        std::snprintf(digits, sizeof digits, " %.0f\n", number);
    } else {
        std::snprintf(digits, sizeof digits, " %.9g\n", number);
    }
    text_ += digits;
}
