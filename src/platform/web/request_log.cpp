// The request log: one line per request on standard output.
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "platform/web/engine_impl.hpp"

namespace corvane::platform::web {

std::string RequestLogTime() {
  thread_local time::SecondText text("%Y/%m/%d - %H:%M:%S", time::SecondText::Zone::kLocal);
  return text.Now();
}

void WriteStdoutLine(std::string line) {
  line.push_back('\n');
  fs::WriteAll(STDOUT_FILENO, line);
}

namespace {

// Go-like duration text: 850ns, 12.345µs, 1.5ms, 2.25s.
std::string DurationText(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  char buf[32];
  if (ns < 1e3) {
    std::snprintf(buf, sizeof buf, "%lldns", static_cast<long long>(d.count()));
  } else if (ns < 1e6) {
    std::snprintf(buf, sizeof buf, "%.3fµs", ns / 1e3);
  } else if (ns < 1e9) {
    std::snprintf(buf, sizeof buf, "%.3fms", ns / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.3fs", ns / 1e9);
  }
  return buf;
}

void AppendPadded(std::string& out, std::string_view text, size_t width, bool left) {
  // Widths count characters, and "µ" is two bytes.
  size_t shown = 0;
  for (unsigned char c : text) shown += (c & 0xC0) != 0x80;
  if (!left) out.append(width > shown ? width - shown : 0, ' ');
  out.append(text);
  if (left) out.append(width > shown ? width - shown : 0, ' ');
}

const char* StatusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

}  // namespace

std::string FormatRequestLog(std::string_view time, int status, std::chrono::nanoseconds latency,
                             std::string_view client, std::string_view method,
                             std::string_view path, bool colour) {
  std::string line;
  line.reserve(96 + path.size());
  line += "[corvane] ";
  line += time;
  line += " |";
  if (colour) line += StatusColour(status);
  line.push_back(' ');
  line += std::to_string(status);
  line.push_back(' ');
  if (colour) line += "\x1b[0m";
  line += "| ";
  AppendPadded(line, DurationText(latency), 13, false);
  line += " | ";
  AppendPadded(line, client, 15, false);
  line += " |";
  if (colour) line += "\x1b[97;44m";
  line.push_back(' ');
  AppendPadded(line, method, 7, true);
  line.push_back(' ');
  if (colour) line += "\x1b[0m";
  line.push_back(' ');
  text::AppendQuoted(line, path, text::EscapeStyle::kHex);
  return line;
}

}  // namespace corvane::platform::web
