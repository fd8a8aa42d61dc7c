// Errors as values: every operation returns its result together with an Error.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// An Error is either "no error" (the default) or a failure carrying a text. A failure is a
// failure even when its text is empty, so an Error never turns into success by accident.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  // True when this is a failure.
  explicit operator bool() const { return text_ != nullptr; }
  bool ok() const { return text_ == nullptr; }
  const std::string& message() const {
    static const std::string kNone;
    return text_ ? *text_ : kNone;
  }
  friend bool operator==(const Error& a, const Error& b) {
    if (!a.text_ || !b.text_) return a.text_ == b.text_;
    return *a.text_ == *b.text_;
  }

 private:
  std::shared_ptr<const std::string> text_;
};

inline Error Errorf(std::string text) { return Error(std::move(text)); }

// A value together with an error; both may be present (a stored record whose follow-up
// step failed). Use with structured bindings: auto [value, err] = Operation();
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace corvane
