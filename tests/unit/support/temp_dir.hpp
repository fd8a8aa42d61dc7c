// Test helpers: a scratch directory, the log lines written meanwhile, and a core service over
// a directory with a fixed clock, so no test needs setenv or the real time.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"

namespace corvane::testing_support {

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "corvane") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern;
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  void Write(std::string_view name, std::string_view content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
  }
  std::string Read(std::string_view name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The names of the entries directly inside, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Every entry below, relative and sorted, so stray writes anywhere show.
  std::vector<std::string> Tree() const {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_)) {
      entries.push_back(std::filesystem::relative(entry.path(), path_).string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

 private:
  std::filesystem::path path_;
};

// The log lines written while it lives, optionally without their time field.
class LogCapture {
 public:
  enum class Time { kKeep, kDrop };
  explicit LogCapture(Time time = Time::kKeep) {
    platform::log::SetSinkForTest([this, time](std::string_view line) {
      const size_t level = line.find("level=");
      if (time == Time::kDrop && level != std::string_view::npos) line.remove_prefix(level);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { platform::log::SetSinkForTest(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string>& lines() { return lines_; }
  void Clear() { lines_.clear(); }

 private:
  std::vector<std::string> lines_;
};

}  // namespace corvane::testing_support
