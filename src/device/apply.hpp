// Applies interface texts to the device on a thread of its own: one apply at a time, bursts
// coalesced into few applies, and the last apply always made from the last text submitted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace corvane::device {

class ApplyWorker {
 public:
  using Apply = std::function<void(const std::string& text)>;

  // `min_interval` spaces the starts of two applies: a change after a quiet spell applies at
  // once, while a burst waits and is applied from its latest text.
  ApplyWorker(Apply apply, std::chrono::milliseconds min_interval);
  // Lets the apply in progress finish; a text still waiting is dropped.
  ~ApplyWorker();
  ApplyWorker(const ApplyWorker&) = delete;
  ApplyWorker& operator=(const ApplyWorker&) = delete;

  // Replaces any text still waiting.
  void Submit(std::string text);
  // Returns once every text submitted before the call has been applied or replaced by a later
  // one that has been.
  void WaitIdle();

 private:
  void Loop();

  Apply apply_;
  const std::chrono::milliseconds min_interval_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> pending_;
  uint64_t submitted_ = 0;  // texts submitted so far
  uint64_t done_ = 0;       // of those, the ones applied or replaced
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvane::device
