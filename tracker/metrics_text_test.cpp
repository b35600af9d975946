/*
 * Builds a small page with one labelled and one plain family and compares the whole text, so
 * order, escaping and number format are checked together.
 */
#include "tracker/metrics_text.h"

#include <gtest/gtest.h>

namespace {

TEST(MetricsText, WritesFamiliesAndEscapedLabels) {
    MetricsText metrics;
    metrics.family("vossa_refusals_total", "counter", "Refused announces.");
    metrics.sample("vossa_refusals_total", "reason", "say \"no\" \\ now\n", 3);
    metrics.family("vossa_save_seconds", "gauge", "Last save.");
    metrics.sample("vossa_save_seconds", 0.25);
    // Eleven digits, more than %.9g keeps: it would print 1.23456789e+10, so this sample checks
    // the whole-number branch.
    metrics.sample("vossa_save_seconds", 12345678901.0);
    EXPECT_EQ(metrics.text(),
              "# HELP vossa_refusals_total Refused announces.\n"
              "# TYPE vossa_refusals_total counter\n"
              "vossa_refusals_total{reason=\"say \\\"no\\\" \\\\ now\\n\"} 3\n"
              "# HELP vossa_save_seconds Last save.\n"
              "# TYPE vossa_save_seconds gauge\n"
              "vossa_save_seconds 0.25\n"
              "vossa_save_seconds 12345678901\n");
}

}  // namespace
