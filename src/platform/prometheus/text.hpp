// The Prometheus text exposition format (version 0.0.4): metric families with their HELP and
// TYPE lines, samples with escaped label values, histograms, and the usual process metrics.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace corvane::platform::prometheus {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class Type { kCounter, kGauge, kHistogram, kUntyped };

struct Label {
  std::string_view name;
  std::string_view value;
};

// A metric family as one constant, so that its name is written once and every line of the
// family is written from it.
struct FamilySpec {
  std::string_view name;
  Type type;
  std::string_view help;
};

// Builds one exposition. Names are the caller's and must be valid metric and label names;
// label values and help texts may hold anything (invalid UTF-8 is replaced).
class Writer {
 public:
  // Starts a family: its "# HELP" and "# TYPE" lines. Its samples follow.
  void Family(std::string_view name, Type type, std::string_view help);
  void Sample(std::string_view name, std::span<const Label> labels, double value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
    Sample(name, std::span<const Label>(labels.begin(), labels.size()), value);
  }
  // Counters too large for a double's 53 bits stay exact.
  void Sample(std::string_view name, std::span<const Label> labels, uint64_t value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value) {
    Sample(name, std::span<const Label>(labels.begin(), labels.size()), value);
  }
  // A histogram's series for one label set: `counts` holds the observations per bucket (not
  // cumulative), one per bound and a last one above every bound.
  void Histogram(std::string_view name, std::span<const Label> labels,
                 std::span<const double> bounds, std::span<const uint64_t> counts, double sum);

  // The same, from the family's constant.
  void Family(const FamilySpec& family) { Family(family.name, family.type, family.help); }
  void Sample(const FamilySpec& family, std::span<const Label> labels, double value) {
    Sample(family.name, labels, value);
  }
  void Sample(const FamilySpec& family, std::initializer_list<Label> labels, double value) {
    Sample(family.name, labels, value);
  }
  void Sample(const FamilySpec& family, std::span<const Label> labels, uint64_t value) {
    Sample(family.name, labels, value);
  }
  void Sample(const FamilySpec& family, std::initializer_list<Label> labels, uint64_t value) {
    Sample(family.name, labels, value);
  }
  void Histogram(const FamilySpec& family, std::span<const Label> labels,
                 std::span<const double> bounds, std::span<const uint64_t> counts, double sum) {
    Histogram(family.name, labels, bounds, counts, sum);
  }

  // Text that another Writer made (families written ahead, for instance), taken as it is.
  void Append(std::string_view exposition);

  const std::string& text() const { return out_; }
  std::string Take() && { return std::move(out_); }

 private:
  void Series(std::string_view name, std::string_view suffix, std::span<const Label> labels,
              const Label* extra);

  std::string out_;
};

// A label value as the format writes it between quotes: \ " and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// A HELP text: \ and line feed escaped.
std::string EscapeHelp(std::string_view text);
// A sample value: integers without exponent or fraction, "+Inf", "-Inf", "NaN", otherwise the
// shortest text that reads back as the same double.
std::string FormatValue(double value);

// The process' CPU time, resident and virtual memory, open and maximum file descriptors and
// start time, under the names Prometheus' client libraries use (process_...).
void WriteProcessMetrics(Writer& writer);

}  // namespace corvane::platform::prometheus
