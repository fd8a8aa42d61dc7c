// An SMTP client session (RFC 5321) that sends one message: implicit TLS on port 465,
// STARTTLS elsewhere when offered, authentication, and a time limit on every step.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace corvane::platform::mail {

struct SmtpOptions {
  std::string host = {};  // also the name the server's certificate must be valid for
  int64_t port = 0;
  std::string username = {};  // empty: no authentication
  std::string password = {};  // never logged nor put into an error text
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // Limit for each reply of the server (and each write to it) once connected.
  std::chrono::milliseconds reply_timeout = std::chrono::seconds(60);
};

// One connection. QUIT is sent and the connection closed by Quit() or on destruction,
// whatever happened before, unless the connection itself already failed.
class SmtpSession {
 public:
  // Connects, reads the greeting, sends EHLO "localhost" (HELO when EHLO is refused),
  // upgrades with STARTTLS when offered (on ports other than 465) and authenticates when a
  // username is set and the server offers AUTH: CRAM-MD5 when offered, else LOGIN when
  // offered without PLAIN, else PLAIN. PLAIN and LOGIN are refused, before the password is
  // sent, over a plain connection to a host other than localhost, 127.0.0.1 or ::1.
  static Result<std::unique_ptr<SmtpSession>> Open(const SmtpOptions& options);

  SmtpSession(const SmtpSession&) = delete;
  SmtpSession& operator=(const SmtpSession&) = delete;
  ~SmtpSession();

  // Takes the envelope sender and recipient from the two mailboxes (RFC 5322 text); when
  // either is not a mailbox nothing is sent. Then MAIL, RCPT and DATA with the message, whose
  // lines end with CR LF; lines starting with "." are dot-stuffed.
  Error Send(std::string_view from, std::string_view to, std::string_view message);

  // Sends QUIT (once) and closes the connection.
  void Quit();

  // True once the connection runs over TLS.
  bool Encrypted() const;

  struct Impl;

 private:
  explicit SmtpSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform::mail
