// Errors as values: every operation returns its result or an Error.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// What went wrong, so that a caller can choose its answer without reading the text.
enum class ErrorKind {
  kInternal,      // none of the kinds below: a fault of this program or of the system
  kUndecodable,   // input that cannot be decoded into the record it must hold
  kInvalidInput,  // decoded input that breaks a rule (validation, a malformed id)
  kNotFound,      // the record or file named does not exist
  kIo,            // a file could not be read or written, or holds no readable record
  kNotRendered,   // a change was stored but the files rendered from it were not written
  kUpstream,      // another host failed or refused (the SMTP server)
  kRangeFull,     // an address range has no free address left
};

// An Error is either "no error" (the default) or a failure carrying a kind and a text. A
// failure is a failure even when its text is empty, so an Error never turns into success by
// accident.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : Error(ErrorKind::kInternal, std::move(text)) {}
  Error(ErrorKind kind, std::string text)
      : failure_(std::make_shared<const Failure>(Failure{kind, std::move(text), {}})) {}

  // True when this is a failure.
  explicit operator bool() const { return failure_ != nullptr; }
  bool ok() const { return failure_ == nullptr; }
  const std::string& message() const {
    static const std::string kNone;
    return failure_ ? failure_->text : kNone;
  }
  // kInternal for "no error" too; check the error itself first.
  ErrorKind kind() const { return failure_ ? failure_->kind : ErrorKind::kInternal; }
  // The same failure (the same text) classified as `kind`; "no error" stays "no error".
  Error WithKind(ErrorKind kind) const {
    if (!failure_) return Error();
    return Error(std::make_shared<const Failure>(Failure{kind, failure_->text, failure_->detail}));
  }
  // What a person may be shown beyond the text, for example every rule a record broke
  // when the text only says that validation failed. Empty when there is nothing more.
  const std::string& detail() const {
    static const std::string kNone;
    return failure_ ? failure_->detail : kNone;
  }
  Error WithDetail(std::string detail) const {
    if (!failure_) return Error();
    return Error(
        std::make_shared<const Failure>(Failure{failure_->kind, failure_->text, std::move(detail)}));
  }
  friend bool operator==(const Error& a, const Error& b) {
    if (!a.failure_ || !b.failure_) return a.failure_ == b.failure_;
    return a.failure_->kind == b.failure_->kind && a.failure_->text == b.failure_->text;
  }

 private:
  struct Failure {
    ErrorKind kind;
    std::string text;
    std::string detail;
  };
  explicit Error(std::shared_ptr<const Failure> failure) : failure_(std::move(failure)) {}
  std::shared_ptr<const Failure> failure_;
};

inline Error Errorf(std::string text) { return Error(std::move(text)); }

// A value or an error: when `err` is a failure, `value` is left default and means nothing.
// Use with structured bindings: auto [value, err] = Operation();
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace corvane
