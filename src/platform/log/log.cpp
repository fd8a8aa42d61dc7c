/*
 * Formats log events as logfmt lines and sends them to a sink if one is set, otherwise to standard
 * error. The level functions all go through Write, which filters by level, builds the line, and
 * only then takes the mutex that guards the sink, the batch counter and the batch buffer. While a
 * Batch lives, short lines collect in the buffer; the end of the last Batch, a full buffer, a
 * fatal line or an oversized one writes them out.
 */
#include "platform/log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace corvane::platform::log {
namespace {

// Read without the mutex, so a filtered message costs neither formatting nor locking.
std::atomic<Level> g_level{Level::kDebug};
std::mutex g_mutex;
std::function<void(std::string_view)> g_sink;

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarning: return "warning";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  return "unknown";
}

// Each thread has its own formatter, so this can run before the mutex is taken.
std::string NowText() {
  thread_local time::SecondText text("%Y-%m-%dT%H:%M:%SZ", time::SecondText::Zone::kUtc);
  return text.Now();
}

// Lines gathered while a Batch is alive; written in whole lines, at most this many bytes a
// write (what a pipe writes in one piece).
constexpr size_t kBatchBytes = 4096;
// A count and not a flag, since batches may nest or overlap between threads.
int g_batches = 0;
std::string g_batch;

// The caller must hold g_mutex.
void FlushBatchLocked() {
  if (g_batch.empty()) return;
  fs::WriteAll(STDERR_FILENO, g_batch);
  g_batch.clear();
}

void Write(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  if (level < g_level.load(std::memory_order_relaxed)) return;
  // Formatted before locking, so lines from different threads can come out slightly out of time
  // order.
  std::string line = FormatLine(NowText(), level, msg, fields);
  std::lock_guard lock(g_mutex);
  // The sink runs with the mutex held, so it must not log or touch a Batch itself. It bypasses
  // batching.
  if (g_sink) {
    g_sink(line);
    return;
  }
  line.push_back('\n');
  if (g_batches > 0 && level != Level::kFatal && line.size() <= kBatchBytes) {
    // With 4000 bytes gathered, a 200-byte line would pass 4096, so the gathered lines go out
    // first and the new one starts the next batch.
    if (g_batch.size() + line.size() > kBatchBytes) FlushBatchLocked();
    g_batch += line;
    return;
  }
  // Gathered lines are older than this one and must precede it.
  FlushBatchLocked();
  // One write per line (or per batch of whole lines) so that concurrent processes sharing
  // the stream never mix lines.
  fs::WriteAll(STDERR_FILENO, line);
}

}  // namespace

Batch::Batch() {
  std::lock_guard lock(g_mutex);
  ++g_batches;
}

Batch::~Batch() {
  std::lock_guard lock(g_mutex);
  if (--g_batches == 0) FlushBatchLocked();
}

void SetLevel(Level level) { g_level.store(level); }

void SetSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

std::string QuoteValue(std::string_view value) {
  bool quote = value.empty();
  // Bytes from 0x80 up do not force quotes, so UTF-8 text without spaces stays bare. An empty
  // value is written as "".
  for (unsigned char c : value) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) {
      quote = true;
      break;
    }
  }
  if (!quote) return std::string(value);
  std::string out;
  text::AppendQuoted(out, value, text::EscapeStyle::kLogfmt);
  return out;
}

std::string FormatLine(std::string_view time, Level level, std::string_view msg,
                       std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(64 + msg.size());
  line += "time=\"";
  line += time;
  line += "\" level=";
  line += LevelName(level);
  line += " msg=";
  line += QuoteValue(msg);
  std::vector<Field> sorted(fields);
  // Stable, so fields with equal keys keep the order in which the caller gave them.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field& a, const Field& b) { return a.key < b.key; });
  for (const Field& f : sorted) {
    line.push_back(' ');
    line += f.key;
    line.push_back('=');
    line += QuoteValue(f.value);
  }
  return line;
}

void Debug(std::string_view msg, std::initializer_list<Field> fields) {
  Write(Level::kDebug, msg, fields);
}
void Info(std::string_view msg, std::initializer_list<Field> fields) {
  Write(Level::kInfo, msg, fields);
}
void Warn(std::string_view msg, std::initializer_list<Field> fields) {
  Write(Level::kWarning, msg, fields);
}
void Error(std::string_view msg, std::initializer_list<Field> fields) {
  Write(Level::kError, msg, fields);
}
void Fatal(std::string_view msg, std::initializer_list<Field> fields) {
  Write(Level::kFatal, msg, fields);
  // Skips destructors and exit handlers, so a line left in the batch buffer would be lost; Write
  // therefore sends fatal lines out at once.
  std::_Exit(1);
}

}  // namespace corvane::platform::log
