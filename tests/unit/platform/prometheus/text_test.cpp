#include "platform/prometheus/text.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace corvane::platform::prometheus {
namespace {

TEST(EscapeTest, LabelValuesAndHelp) {
  struct Case {
    std::string in;
    std::string label;
    std::string help;
  } cases[] = {
      {"plain name", "plain name", "plain name"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"tab\tand\rcr", "tab\tand\rcr", "tab\tand\rcr"},
      {"é ünïcode", "é ünïcode", "é ünïcode"},
      // Invalid UTF-8 would make the whole exposition unreadable.
      {std::string("bad\xff"), "bad\xEF\xBF\xBD", "bad\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
  }
}

TEST(FormatValueTest, Table) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-3, "-3"},
      {1234567890123.0, "1234567890123"},
      {0.25, "0.25"},
      {0.0005, "0.0005"},
      {1e-9, "1e-09"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.value), c.text) << c.text;
}

TEST(WriterTest, FamiliesSamplesAndHistogram) {
  Writer w;
  w.Family("app_bytes_total", Type::kCounter, "Bytes seen.\nSecond line \\ here.");
  w.Sample("app_bytes_total", {{"peer", "a\"b"}, {"id", ""}}, uint64_t{18446744073709551615u});
  w.Family("app_up", Type::kGauge, "Up.");
  w.Sample("app_up", {}, 1.0);
  w.Family("app_seconds", Type::kHistogram, "Durations.");
  const double bounds[] = {0.1, 1};
  const uint64_t counts[] = {2, 0, 1};
  const Label labels[] = {{"route", "/x"}};
  w.Histogram("app_seconds", labels, bounds, counts, 3.5);
  EXPECT_EQ(w.text(),
            "# HELP app_bytes_total Bytes seen.\\nSecond line \\\\ here.\n"
            "# TYPE app_bytes_total counter\n"
            "app_bytes_total{peer=\"a\\\"b\",id=\"\"} 18446744073709551615\n"
            "# HELP app_up Up.\n"
            "# TYPE app_up gauge\n"
            "app_up 1\n"
            "# HELP app_seconds Durations.\n"
            "# TYPE app_seconds histogram\n"
            "app_seconds_bucket{route=\"/x\",le=\"0.1\"} 2\n"
            "app_seconds_bucket{route=\"/x\",le=\"1\"} 2\n"
            "app_seconds_bucket{route=\"/x\",le=\"+Inf\"} 3\n"
            "app_seconds_sum{route=\"/x\"} 3.5\n"
            "app_seconds_count{route=\"/x\"} 3\n");
}

TEST(ProcessMetricsTest, PlausibleValues) {
  Writer w;
  WriteProcessMetrics(w);
  const std::string& text = w.text();
  for (const char* name : {"process_cpu_seconds_total ", "process_open_fds ",
                           "process_resident_memory_bytes ", "process_start_time_seconds "}) {
    const size_t at = text.find(std::string("\n") + name);
    ASSERT_NE(at, std::string::npos) << name << " in\n" << text;
    const double value = std::stod(text.substr(at + 1 + std::string(name).size()));
    EXPECT_GE(value, 0) << name;
    if (std::string(name) != "process_cpu_seconds_total ") {
      EXPECT_GT(value, 0) << name;
    }
  }
}

}  // namespace
}  // namespace corvane::platform::prometheus
