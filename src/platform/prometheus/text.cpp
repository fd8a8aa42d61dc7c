/*
 * Builds the exposition by appending to one string, so the order of calls is the order of the
 * text, and Family has to come before the samples of that family. Sample and Histogram go through
 * Series, which writes name and labels up to the space before the value; they then add the value
 * and the line feed. Escaping and number formatting happen on the way in, except for Append, which
 * copies finished text.
 */
#include "platform/prometheus/text.hpp"

#include <charconv>
#include <cmath>

#include "platform/json/json.hpp"

namespace corvane::platform::prometheus {
namespace {

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
    case Type::kUntyped:
      return "untyped";
  }
  // Reached only by a value outside the enumerators.
  return "untyped";
}

void AppendEscaped(std::string& out, std::string_view text, bool quotes) {
  // Valid text is not copied: the string stays empty and the loop walks the text itself.
  const std::string valid = json::IsValidUtf8(text) ? std::string() : json::ToValidUtf8(text);
  for (char c : valid.empty() ? text : std::string_view(valid)) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        // A help text is not quoted in the format, so a quotation mark there stays as it is.
        if (quotes) {
          out += "\\\"";
        } else {
          out.push_back(c);
        }
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  AppendEscaped(out, value, /*quotes=*/true);
  return out;
}

std::string EscapeHelp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, /*quotes=*/false);
  return out;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers up to 2^53 are written as integers: no exponent for byte counts.
  if (value == std::trunc(value) && std::fabs(value) <= 9007199254740992.0) {
    // The range test comes first because casting a double beyond int64_t is undefined. Negative
    // zero also ends up here and gives "0".
    return std::to_string(static_cast<int64_t>(value));
  }
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general);
  // The shortest form of a double takes far fewer than 64 characters, so the result needs no error
  // test.
  return std::string(buffer, result.ptr);
}

void Writer::Family(std::string_view name, Type type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_.push_back(' ');
  AppendEscaped(out_, help, /*quotes=*/false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_.push_back(' ');
  out_ += TypeName(type);
  out_.push_back('\n');
}

// The extra label goes last and carries a bucket's bound, as in name_bucket{job="a",le="0.5"}.
// Without any label the braces are left out.
void Writer::Series(std::string_view name, std::string_view suffix, std::span<const Label> labels,
                    const Label* extra) {
  out_ += name;
  out_ += suffix;
  if (labels.empty() && extra == nullptr) {
    out_.push_back(' ');
    return;
  }
  out_.push_back('{');
  bool first = true;
  auto append = [this, &first](const Label& label) {
    if (!first) out_.push_back(',');
    first = false;
    out_ += label.name;
    out_ += "=\"";
    AppendEscaped(out_, label.value, /*quotes=*/true);
    out_.push_back('"');
  };
  for (const Label& label : labels) append(label);
  if (extra != nullptr) append(*extra);
  out_ += "} ";
}

void Writer::Sample(std::string_view name, std::span<const Label> labels, double value) {
  Series(name, "", labels, nullptr);
  out_ += FormatValue(value);
  out_.push_back('\n');
}

void Writer::Sample(std::string_view name, std::span<const Label> labels, uint64_t value) {
  Series(name, "", labels, nullptr);
  out_ += std::to_string(value);
  out_.push_back('\n');
}

void Writer::Append(std::string_view exposition) {
  // A large part (the peers' families of a big interface) is followed by a few more families:
  // room for them now saves copying the whole text again.
  if (out_.capacity() < out_.size() + exposition.size()) {
    out_.reserve(out_.size() + exposition.size() + (64 << 10));
  }
  out_ += exposition;
}

void Writer::Histogram(std::string_view name, std::span<const Label> labels,
                       std::span<const double> bounds, std::span<const uint64_t> counts,
                       double sum) {
  uint64_t cumulative = 0;
  // Runs one step past the bounds for the "+Inf" bucket. Bounds {1, 5} with counts {2, 3, 1} give
  // 2, 5 and 6.
  for (size_t i = 0; i <= bounds.size(); ++i) {
    // A counts span that is too short is read as zeros.
    cumulative += i < counts.size() ? counts[i] : 0;
    // Label holds only views, so this string must live until Series has written it.
    const std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
    const Label bound{"le", le};
    Series(name, "_bucket", labels, &bound);
    out_ += std::to_string(cumulative);
    out_.push_back('\n');
  }
  Series(name, "_sum", labels, nullptr);
  out_ += FormatValue(sum);
  out_ += '\n';
  Series(name, "_count", labels, nullptr);
  // The running total now equals the "+Inf" bucket, so the two agree by construction.
  out_ += std::to_string(cumulative);
  out_.push_back('\n');
}

}  // namespace corvane::platform::prometheus
