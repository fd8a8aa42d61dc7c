/*
 * Reduces the conditional and range headers of a request for a static file to a verdict and a list
 * of byte spans. CheckPreconditions settles whether to go on at all, ApplicableRange yields the
 * Range text that still counts, and ParseRange turns such text into offsets, taking the empty view
 * from ApplicableRange as "no ranges". Nothing is kept between calls. Date headers that cannot be
 * parsed are ignored rather than refused.
 */
#include "platform/web/conditional.hpp"

#include <charconv>
#include <optional>

#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "platform/web/static.hpp"

namespace corvane::platform::web {
namespace {

// kNone means the header is absent or unusable and decides nothing, which lets the caller fall
// through to the next header; kFalse is a real mismatch.
enum class Cond { kNone, kTrue, kFalse };

using text::TrimAscii;

bool IsEtagList(std::string_view v) {
  v = TrimAscii(v);
  return !v.empty() && (v.front() == '"' || v.substr(0, 2) == "W/");
}

// Files carry no entity tag, so only "*" can match one.
Cond CheckIfMatch(std::string_view header) {
  if (header.empty()) return Cond::kNone;
  size_t start = 0;
  // `<=` lets the empty piece after a trailing comma be looked at; `start` then becomes size + 1
  // and ends the loop.
  while (start <= header.size()) {
    size_t end = header.find(',', start);
    if (end == std::string_view::npos) end = header.size();
    if (TrimAscii(header.substr(start, end - start)) == "*") return Cond::kTrue;
    start = end + 1;
  }
  return Cond::kFalse;
}

// kTrue when the resource was not modified after the header's date.
Cond CheckDate(std::string_view header, std::time_t modified) {
  if (header.empty() || modified == 0) return Cond::kNone;
  const auto when = time::ParseHttpDate(header);
  if (!when) return Cond::kNone;
  return modified <= *when ? Cond::kTrue : Cond::kFalse;
}

bool ParseNumber(std::string_view s, uint64_t* out) {
  // At most 19 digits, so that every accepted number fits.
  if (s.empty() || s.size() > 19) return false;
  // from_chars stops at the first non-digit, so the end check is what refuses "12x".
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool IsGetOrHead(const Request& request) {
  return request.method == "GET" || request.method == "HEAD";
}

}  // namespace

Precondition CheckPreconditions(const Request& request, std::time_t modified) {
  Cond cond = CheckIfMatch(request.GetHeader("If-Match"));
  // If-Unmodified-Since counts only when If-Match is absent.
  if (cond == Cond::kNone) {
    cond = CheckDate(request.GetHeader("If-Unmodified-Since"), modified);
  }
  if (cond == Cond::kFalse) return Precondition::kFailed;
  const std::string_view none_match = request.GetHeader("If-None-Match");
  // A present If-None-Match hides If-Modified-Since even when it does not match, hence the return
  // on both paths.
  if (!none_match.empty()) {
    if (CheckIfMatch(none_match) != Cond::kTrue) return Precondition::kProceed;
    return IsGetOrHead(request) ? Precondition::kNotModified : Precondition::kFailed;
  }
  if (IsGetOrHead(request) &&
      CheckDate(request.GetHeader("If-Modified-Since"), modified) == Cond::kTrue) {
    return Precondition::kNotModified;
  }
  return Precondition::kProceed;
}

std::string_view ApplicableRange(const Request& request, std::time_t modified) {
  const std::string_view range = request.GetHeader("Range");
  if (range.empty() || !IsGetOrHead(request)) return {};
  const std::string_view if_range = request.GetHeader("If-Range");
  if (if_range.empty()) return range;
  // An entity tag can never match a file without one, so it cancels the range just as an
  // unreadable date does.
  const auto when = IsEtagList(if_range) ? std::nullopt : time::ParseHttpDate(if_range);
  return when && *when == modified ? range : std::string_view();
}

RangeStatus ParseRange(std::string_view header, uint64_t size, std::vector<ByteRange>* ranges) {
  ranges->clear();
  if (header.empty()) return RangeStatus::kOk;
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeStatus::kInvalid;
  header.remove_prefix(kPrefix.size());
  // Remembers a well-formed range that selects no bytes, to tell "nothing overlaps" from "nothing
  // was asked".
  bool dropped = false;
  while (true) {
    const size_t comma = header.find(',');
    const std::string_view spec = TrimAscii(header.substr(0, comma));
    if (!spec.empty()) {
      const size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeStatus::kInvalid;
      const std::string_view first = TrimAscii(spec.substr(0, dash));
      const std::string_view last = TrimAscii(spec.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-N": the last N bytes.
        uint64_t n = 0;
        if (!ParseNumber(last, &n)) return RangeStatus::kInvalid;
        // With size 1000, "-2000" becomes the whole file, while "-0" selects nothing and is
        // dropped.
        if (n > size) n = size;
        if (n == 0) {
          dropped = true;
        } else {
          r.start = size - n;
          r.length = n;
          ranges->push_back(r);
        }
      } else {
        uint64_t start = 0;
        if (!ParseNumber(first, &start)) return RangeStatus::kInvalid;
        uint64_t end = 0;
        const bool open = last.empty();
        if (!open && (!ParseNumber(last, &end) || end < start)) return RangeStatus::kInvalid;
        // Tested before `size - 1` is computed, so an empty file never makes that subtraction
        // wrap.
        if (start >= size) {
          dropped = true;
        } else {
          // Both ends are inclusive: "900-2000" of 1000 bytes gives end 999, start 900 and length
          // 100.
          if (open || end >= size) end = size - 1;
          r.start = start;
          r.length = end - start + 1;
          ranges->push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (dropped && ranges->empty()) return RangeStatus::kNoOverlap;
  return RangeStatus::kOk;
}

}  // namespace corvane::platform::web
