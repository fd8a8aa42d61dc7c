// Process-wide logfmt logger writing one line per event to standard error.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane::platform::log {

enum class Level { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kFatal = 4 };

struct Field {
  std::string_view key;
  std::string_view value;
};

void SetLevel(Level level);

// While one is alive, lines are gathered and written several at a time (whole lines, at
// most 4 KiB a write, in order) instead of one write each; a fatal line first writes what was
// gathered. For bursts of many lines, such as start-up's line per record.
class Batch {
 public:
  Batch();
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
};

// Replaces the line sink (standard error by default); for tests. Lines come without "\n".
void SetSinkForTest(std::function<void(std::string_view line)> sink);

// Fields are written after time, level and msg, sorted by key.
void Debug(std::string_view msg, std::initializer_list<Field> fields = {});
void Info(std::string_view msg, std::initializer_list<Field> fields = {});
// For a fault the service works around (level=warning).
void Warn(std::string_view msg, std::initializer_list<Field> fields = {});
void Error(std::string_view msg, std::initializer_list<Field> fields = {});
// Writes the line and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view msg, std::initializer_list<Field> fields = {});

// One logfmt line (without the time stamp source: `time` is passed in), for tests.
std::string FormatLine(std::string_view time, Level level, std::string_view msg,
                       std::initializer_list<Field> fields);
// A logfmt value: bare when safe, otherwise double-quoted with escapes.
std::string QuoteValue(std::string_view value);

}  // namespace corvane::platform::log
