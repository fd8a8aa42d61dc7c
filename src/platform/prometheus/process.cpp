// The process metrics, read from /proc as Prometheus' own client libraries read them.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/prometheus/text.hpp"

namespace corvane::platform::prometheus {
namespace {

// Reads to the end instead of asking for a size, because files under /proc report a size of zero.
// A file that cannot be opened gives an empty string.
std::string ReadSmallFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/self/stat after the command name (which may hold spaces), so that
// index 0 is field 3 ("state").
std::vector<std::string> StatFields() {
  const std::string stat = ReadSmallFile("/proc/self/stat");
  // The name itself may hold a parenthesis, so the last one is taken: "42 (a) b) S 1" leaves "S"
  // at index 0 and "1" at index 1.
  const size_t close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

// Boot time in seconds since the epoch, or 0 when no btime line is found.
double BootTime() {
  std::istringstream lines(ReadSmallFile("/proc/stat"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

int OpenFileDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  // This -1 is passed on and becomes the value of the sample.
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", the entries that are not descriptors.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory being read
}

// A short list and a field that is not a number both give 0, so an unreadable stat file yields
// zero samples instead of an exception.
double Field(const std::vector<std::string>& fields, size_t index) {
  if (index >= fields.size()) return 0;
  try {
    return std::stod(fields[index]);
  } catch (...) {
    return 0;
  }
}

}  // namespace

void WriteProcessMetrics(Writer& writer) {
  static constexpr FamilySpec kCpu{"process_cpu_seconds_total", Type::kCounter,
                                   "Total user and system CPU time spent in seconds."};
  static constexpr FamilySpec kOpenFds{"process_open_fds", Type::kGauge,
                                       "Number of open file descriptors."};
  static constexpr FamilySpec kMaxFds{"process_max_fds", Type::kGauge,
                                      "Maximum number of open file descriptors."};
  static constexpr FamilySpec kVirtual{"process_virtual_memory_bytes", Type::kGauge,
                                       "Virtual memory size in bytes."};
  static constexpr FamilySpec kResident{"process_resident_memory_bytes", Type::kGauge,
                                        "Resident memory size in bytes."};
  static constexpr FamilySpec kStart{"process_start_time_seconds", Type::kGauge,
                                     "Start time of the process since unix epoch in seconds."};
  // Read once, so that the CPU and memory samples come from the same snapshot.
  const std::vector<std::string> stat = StatFields();
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Field numbers of proc(5), less 3.
  constexpr size_t kUtime = 11, kStime = 12, kStartTime = 19, kVsize = 20, kRss = 21;
  // Computed on the first call and then kept, so later calls report the same start time even if
  // the boot time in /proc/stat shifts with the clock. With a boot time of 1000, 250 ticks and 100
  // ticks per second, it is 1002.5.
  static const double start_time = BootTime() + Field(stat, kStartTime) / ticks;

  writer.Family(kCpu);
  // Both counts are in clock ticks: 150 user and 50 system ticks at 100 per second give 2 seconds.
  writer.Sample(kCpu, {}, (Field(stat, kUtime) + Field(stat, kStime)) / ticks);
  writer.Family(kOpenFds);
  writer.Sample(kOpenFds, {}, static_cast<double>(OpenFileDescriptors()));
  rlimit limit{};
  // The header is written only together with its sample, so a failed call leaves the whole family
  // out.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    writer.Family(kMaxFds);
    writer.Sample(kMaxFds, {}, static_cast<double>(limit.rlim_cur));
  }
  writer.Family(kVirtual);
  writer.Sample(kVirtual, {}, Field(stat, kVsize));
  writer.Family(kResident);
  // The resident size is counted in pages, unlike the virtual size above, which is already in
  // bytes.
  writer.Sample(kResident, {}, Field(stat, kRss) * page);
  writer.Family(kStart);
  writer.Sample(kStart, {}, start_time);
}

}  // namespace corvane::platform::prometheus
