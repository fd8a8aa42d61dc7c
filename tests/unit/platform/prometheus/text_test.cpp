/*
 * Checks the Prometheus text exposition from its smallest pieces up to a whole page. Escaping and
 * number formatting are tested alone, then a Writer is filled call by call and its accumulated
 * text compared with the exact expected output. A family's header is written before its samples,
 * and the text keeps the order of the calls. The Registry test runs collectors that share one
 * Writer per collection, and the last test reads live values of the running process back out of
 * the text.
 */
#include "platform/prometheus/text.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/prometheus/registry.hpp"

namespace corvane::platform::prometheus {
namespace {

// Quotes are escaped in label values only, since help text is not quoted, while backslashes and
// line feeds are escaped in both. Tabs and carriage returns pass through unchanged. A byte that is
// not valid UTF-8 becomes U+FFFD, the three bytes EF BF BD.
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

// Whole numbers print with no decimal point, even at thirteen digits. Comparing text also lets NaN
// be checked, which never equals itself as a number.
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
  // The largest uint64_t has no exact double, so it only prints right if integers are not
  // converted on the way. An empty label value is still written, as id="".
  w.Sample("app_bytes_total", {{"peer", "a\"b"}, {"id", ""}}, uint64_t{18446744073709551615u});
  w.Family("app_up", Type::kGauge, "Up.");
  w.Sample("app_up", {}, 1.0);
  w.Family("app_seconds", Type::kHistogram, "Durations.");
  const double bounds[] = {0.1, 1};
  // One count more than there are bounds: the last is for values above the highest bound. Counts
  // are given per bucket and written cumulatively, so 2, 0, 1 become 2, 2, 3, and the final total
  // is also the _count line.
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

// A family written from its constant is the same text as one written by name.
TEST(WriterTest, FamilyConstantsWriteTheSameText) {
  constexpr FamilySpec kBytes{"app_bytes_total", Type::kCounter, "Bytes seen."};
  constexpr FamilySpec kSeconds{"app_seconds", Type::kHistogram, "Durations."};
  const double bounds[] = {0.1, 1};
  const uint64_t counts[] = {2, 0, 1};
  const Label labels[] = {{"route", "/x"}};
  Writer by_name;
  by_name.Family("app_bytes_total", Type::kCounter, "Bytes seen.");
  // The two samples differ in both label form and value type, a braced list with an integer and
  // then a named array with a double, so both ways of calling are compared.
  by_name.Sample("app_bytes_total", {{"peer", "a"}}, uint64_t{7});
  by_name.Sample("app_bytes_total", labels, 0.5);
  by_name.Family("app_seconds", Type::kHistogram, "Durations.");
  by_name.Histogram("app_seconds", labels, bounds, counts, 3.5);
  Writer by_constant;
  by_constant.Family(kBytes);
  by_constant.Sample(kBytes, {{"peer", "a"}}, uint64_t{7});
  by_constant.Sample(kBytes, labels, 0.5);
  by_constant.Family(kSeconds);
  by_constant.Histogram(kSeconds, labels, bounds, counts, 3.5);
  EXPECT_EQ(by_constant.text(), by_name.text());
}

// The registry writes its collectors' families in the order they were added, text made
// ahead by another writer included, and collects afresh each time.
TEST(RegistryTest, CollectorsInOrder) {
  // Static storage lets the collectors below use these constants without capturing them.
  static constexpr FamilySpec kFirst{"first", Type::kGauge, "First."};
  static constexpr FamilySpec kLast{"last", Type::kCounter, "Last."};
  Writer ahead;
  ahead.Family("middle", Type::kGauge, "Made ahead.");
  ahead.Sample("middle", {}, 2.0);
  // Raised by the first collector on each run, so the value goes from 1 to 2 if collectors really
  // run again and nothing is cached.
  int collections = 0;
  Registry registry;
  EXPECT_EQ(registry.Collect(), "");
  registry.Add([&collections](Writer& w) {
    w.Family(kFirst);
    w.Sample(kFirst, {}, static_cast<double>(++collections));
  });
  // The other writer is captured by reference and read at collection time, so it has to outlive
  // the calls to Collect.
  registry.Add([&ahead](Writer& w) { w.Append(ahead.text()); });
  registry.Add([](Writer& w) {
    w.Family(kLast);
    w.Sample(kLast, {}, uint64_t{3});
  });
  const std::string rest =
      "# HELP middle Made ahead.\n# TYPE middle gauge\nmiddle 2\n"
      "# HELP last Last.\n# TYPE last counter\nlast 3\n";
  EXPECT_EQ(registry.Collect(), "# HELP first First.\n# TYPE first gauge\nfirst 1\n" + rest);
  EXPECT_EQ(registry.Collect(), "# HELP first First.\n# TYPE first gauge\nfirst 2\n" + rest);
}

TEST(ProcessMetricsTest, PlausibleValues) {
  Writer w;
  WriteProcessMetrics(w);
  const std::string& text = w.text();
  // The trailing space makes the whole metric name match, and the line feed put before it below
  // skips the HELP and TYPE lines, where the name follows a space.
  for (const char* name : {"process_cpu_seconds_total ", "process_open_fds ",
                           "process_resident_memory_bytes ", "process_start_time_seconds "}) {
    const size_t at = text.find(std::string("\n") + name);
    ASSERT_NE(at, std::string::npos) << name << " in\n" << text;
    // Skips the line feed and the name with its space; stod then stops at the end of the line.
    const double value = std::stod(text.substr(at + 1 + std::string(name).size()));
    EXPECT_GE(value, 0) << name;
    // A process that has just started may have used too little CPU time to show, so zero is
    // accepted for that metric only.
    if (std::string(name) != "process_cpu_seconds_total ") {
      EXPECT_GT(value, 0) << name;
    }
  }
}

}  // namespace
}  // namespace corvane::platform::prometheus
