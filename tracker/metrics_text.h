// Writes the Prometheus text exposition format: one HELP and TYPE line per family, then its
// samples with escaped label values. Thread: any (no shared state).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class MetricsText {
public:
    // Starts a family; `type` is "counter" or "gauge". Counter names end in "_total".
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, double value);
    // One label: name="value", the value escaped (backslash, quote, line feed).
    void sample(std::string_view name, std::string_view label, std::string_view labelValue, double value);

    const std::string& text() const { return text_; }

private:
    void value(double value);

    std::string text_;
};
