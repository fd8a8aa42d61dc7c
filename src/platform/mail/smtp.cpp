/*
 * Delivers mail over one SMTP connection, driving asynchronous Boost.Asio operations as blocking
 * calls with deadlines. Open connects, sets up TLS where the port or the server calls for it,
 * greets the server and logs in; after that each Send runs one mail transaction, and Quit ends the
 * session. Commands and replies pass through a single runner, which closes the connection on a
 * timeout or I/O error and marks it broken, so that later operations fail at once. Received bytes
 * stay in a shared buffer between reads, and server text is stripped of known credentials before
 * it enters an error.
 */
#include "platform/mail/smtp.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "platform/ascii.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/mail/address.hpp"

namespace corvane::platform::mail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Reply lines are at most 512 bytes (RFC 5321); anything far beyond that is not a server
// worth waiting for.
constexpr size_t kMaxBuffered = 64 * 1024;
// Together with the single deadline in ReadReply, this bounds a server that keeps sending
// continuation lines.
constexpr int kMaxReplyLines = 1000;

// A reply that ReadReply returns without error has at least one line, possibly empty, so callers
// may index lines[0].
struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // text after the code and its separator
};

// Code 550 with the lines "no" and "such user" gives "550 no", a line feed and "such user".
std::string ReplyText(const Reply& reply) {
  std::string text = std::to_string(reply.code);
  for (size_t i = 0; i < reply.lines.size(); ++i) {
    text += i == 0 ? " " : "\n";
    text += reply.lines[i];
  }
  return text;
}

// Compares the text only and resolves nothing. Authenticate uses it to decide whether a password
// may go out without encryption.
bool IsLocalHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// The brackets keep the colons of an IPv6 address apart from the port: "::1" and 25 give
// "[::1]:25".
std::string HostPort(std::string_view host, int64_t port) {
  std::string text =
      host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  return text + ":" + std::to_string(port);
}

// The search resumes behind the inserted text, so a replacement that contains the searched text
// cannot loop. An empty pattern would match at every position, hence the early return.
void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
}

// Lines end with CR LF (a bare LF becomes CR LF); a line that begins with "." gets another
// one; the terminating "." line follows.
std::string DotStuff(std::string_view message) {
  std::string out;
  // The 5 extra bytes hold a closing CR LF and the final ".", CR, LF.
  out.reserve(message.size() + message.size() / 64 + 5);
  bool line_start = true;
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    // An LF after a CR takes the normal path below, so an existing CR LF is not doubled. For
    // example, ".a" and a bare LF become "..a" CR LF, followed by the terminating line.
    if (c == '\n' && (i == 0 || message[i - 1] != '\r')) {
      out += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace

// Holds the connection and the protocol state. The order of the members matters: they are
// destroyed in reverse, so the streams go before the TLS context and the io_context they depend
// on.
struct SmtpSession::Impl {
  explicit Impl(const SmtpOptions& o) : options(o) {}
  ~Impl() {
    // The password lives no longer than the session.
    if (!options.password.empty()) {
      OPENSSL_cleanse(options.password.data(), options.password.size());
    }
  }

  SmtpOptions options;
  asio::io_context io;
  // Handshake moves this socket into tls; from then on the connection is reached through Lowest or
  // WithStream.
  tcp::socket socket{io};
  std::optional<asio::ssl::context> tls_context;
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  // Set only after a handshake has succeeded, certificate check included, and not reset when the
  // connection closes.
  bool encrypted = false;
  // Bytes received but not yet consumed. One read may bring several lines, and the surplus waits
  // here for the next ReadLine.
  std::string buffer;
  bool connected = false;
  bool broken = false;  // the connection failed or was closed: no more I/O on it
  bool quit_sent = false;
  std::map<std::string, std::string> extensions;  // EHLO keyword (upper case) -> parameters
  std::vector<std::string> secrets;               // texts no error may repeat, longest first

  void AddSecret(std::string secret) {
    if (secret.empty()) return;
    // Longest first: blanking a short secret inside a longer one first would leave the rest
    // of the longer one behind, and that rest can still decode to part of the password.
    auto at = secrets.begin();
    while (at != secrets.end() && at->size() >= secret.size()) ++at;
    secrets.insert(at, std::move(secret));
  }

  // Relies on the order that AddSecret keeps, as the secrets are replaced one after another.
  std::string Redact(std::string text) const {
    for (const std::string& secret : secrets) ReplaceAll(text, secret, "[redacted]");
    return text;
  }

  // For errors that quote the server, which may repeat what it was sent.
  Error Fail(std::string text) { return Error(Redact(std::move(text))); }

  tcp::socket& Lowest() { return tls ? tls->next_layer() : socket; }

  // Errors are ignored because the socket may never have been opened, for instance when resolving
  // failed. Setting broken makes every later Run return at once.
  void Close() {
    broken = true;
    boost::system::error_code ignored;
    Lowest().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().close(ignored);
  }

  // Runs the asynchronous operation that `start` begins until it completes or the deadline
  // passes. A late or failed operation leaves the connection closed: after an interrupted
  // TLS record nothing more can be said on it.
  template <typename Start>
  Error Run(Start&& start, Clock::time_point deadline, std::string_view what,
            const std::function<void()>& cancel = {}) {
    if (broken) return Error("smtp: connection closed");
    boost::system::error_code result;
    bool done = false;
    // The extra arguments, such as a byte count or an endpoint, are accepted and dropped, so one
    // handler fits all operations. It refers to locals of this call, so it must not run after Run
    // has returned.
    start([&](const boost::system::error_code& ec, auto&&...) {
      result = ec;
      done = true;
    });
    // An io_context that has run out of work stays stopped, and without the restart the next run
    // would return immediately.
    io.restart();
    io.run_until(deadline);
    if (!done) {
      // Closing the socket aborts socket operations, but a resolver has to be cancelled
      // separately. The second run then lets the aborted handlers finish while result, done and
      // the caller's buffers still exist.
      if (cancel) cancel();
      Close();
      io.restart();
      io.run();
      return Error("smtp: " + std::string(what) + ": timed out");
    }
    if (result) {
      Close();
      return Error("smtp: " + std::string(what) + ": " + result.message());
    }
    return {};
  }

  // The two stream types have no common base here, so f must be a generic callable that accepts
  // either.
  template <typename F>
  void WithStream(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(socket);
    }
  }

  // Counted from the moment of the call, so a command gets one full timeout for writing and
  // another for its reply.
  Clock::time_point ReplyDeadline() const { return Clock::now() + options.reply_timeout; }

  Error Connect() {
    const std::string where = HostPort(options.host, options.port);
    if (options.port < 0 || options.port > 65535) {
      return Error("smtp: connect " + where + ": invalid port");
    }
    // Resolving and connecting share this deadline: of a 30 second timeout, 10 seconds spent on
    // the name leave 20 for the connection attempts.
    const auto deadline = Clock::now() + options.connect_timeout;
    tcp::resolver resolver(io);
    tcp::resolver::results_type endpoints;
    Error err = Run(
        [&](auto done) {
          // No address_configured: on a host with loopback only, "::1" must still resolve.
          resolver.async_resolve(options.host, std::to_string(options.port),
                                 tcp::resolver::numeric_service,
                                 [&endpoints, done](const boost::system::error_code& ec,
                                                    tcp::resolver::results_type results) mutable {
                                   endpoints = std::move(results);
                                   done(ec);
                                 });
        },
        deadline, "resolve " + where, [&] { resolver.cancel(); });
    if (err) return err;
    err = Run([&](auto done) { asio::async_connect(socket, endpoints, done); }, deadline,
              "connect " + where);
    if (err) return err;
    // Tells Quit that there is a server to say goodbye to.
    connected = true;
    return {};
  }

  // Needs a connected socket. Sets up the certificate checks before the handshake, so a server
  // with the wrong name or an untrusted chain never gets as far as an SMTP command inside TLS.
  Error Handshake() {
    tls_context.emplace(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    tls_context->set_default_verify_paths(ec);
    if (ec) {
      Close();
      return Error("smtp: loading trusted certificates: " + ec.message());
    }
    tls_context->set_verify_mode(asio::ssl::verify_peer);
    tls.emplace(std::move(socket), *tls_context);
    SSL* ssl = tls->native_handle();
    boost::system::error_code not_ip;
    asio::ip::make_address(options.host, not_ip);
    bool configured = false;
    // An address literal is matched against the IP addresses in the certificate. A host name is
    // matched against its names and also sent as SNI, which does not allow literals.
    if (!not_ip) {
      configured = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), options.host.c_str()) == 1;
    } else {
      configured = SSL_set_tlsext_host_name(ssl, options.host.c_str()) == 1 &&
                   SSL_set1_host(ssl, options.host.c_str()) == 1;
    }
    // If the host check cannot be set up, the connection ends here; a handshake without it would
    // accept a valid certificate of some other host.
    if (!configured) {
      Close();
      return Error("smtp: cannot verify certificates for host \"" + options.host + "\"");
    }
    Error err = Run([&](auto done) { tls->async_handshake(asio::ssl::stream_base::client, done); },
                    ReplyDeadline(), "tls handshake");
    if (err) {
      // Run has closed the socket by now, but tls still owns the SSL object, so the verify result
      // can be read. It names the reason more exactly than the general handshake error.
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        return Error(err.message() + " (" + X509_verify_cert_error_string(verify) + ")");
      }
      return err;
    }
    encrypted = true;
    return {};
  }

  // data is only viewed, not copied. That is enough, because Run returns only after the write has
  // completed or its aborted handler has run.
  Error Write(std::string_view data, std::string_view what) {
    return Run(
        [&](auto done) {
          WithStream([&](auto& stream) { asio::async_write(stream, asio::buffer(data), done); });
        },
        ReplyDeadline(), what);
  }

  // Reads one line and strips its CR LF. If the buffer reaches its limit without a line end, the
  // read fails and Run closes the connection.
  Result<std::string> ReadLine(Clock::time_point deadline) {
    size_t n = 0;
    Error err = Run(
        [&](auto done) {
          WithStream([&](auto& stream) {
            asio::async_read_until(
                stream, asio::dynamic_buffer(buffer, kMaxBuffered), "\r\n",
                [&n, done](const boost::system::error_code& ec, size_t size) mutable {
                  n = size;
                  done(ec);
                });
          });
        },
        deadline, "reading reply");
    if (err) return {{}, err};
    // n counts up to and including the CR LF. With "250-a" and "250 b" both received, n is 7: the
    // first line is returned and the second stays buffered.
    std::string line = buffer.substr(0, n - 2);
    buffer.erase(0, n);
    return {std::move(line), {}};
  }

  // Collects a reply of one or more lines under one deadline, so a slow server cannot gain time by
  // sending line after line. A "-" after the code announces another line; a space or nothing ends
  // the reply.
  Result<Reply> ReadReply() {
    const auto deadline = ReplyDeadline();
    Reply reply;
    for (int count = 0;; ++count) {
      if (count == kMaxReplyLines) {
        Close();
        return {{}, Error("smtp: reply too long")};
      }
      auto [line, err] = ReadLine(deadline);
      if (err) return {{}, err};
      const bool well_formed = line.size() >= 3 &&
                               std::isdigit(static_cast<unsigned char>(line[0])) &&
                               std::isdigit(static_cast<unsigned char>(line[1])) &&
                               std::isdigit(static_cast<unsigned char>(line[2])) &&
                               (line.size() == 3 || line[3] == ' ' || line[3] == '-');
      int code = 0;
      if (well_formed) std::from_chars(line.data(), line.data() + 3, code);
      // Every line of a reply must carry the code of the first. After a violation the connection
      // is closed, since later replies could no longer be matched to commands.
      if (!well_formed || (count > 0 && code != reply.code)) {
        Close();
        // Blanked whole before the cut: a cut secret would no longer match.
        return {{},
                Error("smtp: malformed reply \"" + Redact(std::move(line)).substr(0, 80) + "\"")};
      }
      reply.code = code;
      // "250-SIZE 100" gives the text "SIZE 100"; "250" and "250 " both give an empty text.
      reply.lines.push_back(line.size() > 4 ? line.substr(4) : "");
      if (line.size() == 3 || line[3] == ' ') return {std::move(reply), {}};
    }
  }

  Result<Reply> Command(std::string_view command) {
    std::string line(command);
    line += "\r\n";
    Error err = Write(line, "writing command");
    // The line may hold encoded credentials, so it is wiped before the error check, whether or not
    // the write succeeded.
    OPENSSL_cleanse(line.data(), line.size());
    if (err) return {{}, err};
    return ReadReply();
  }

  // Sends the command and wants one of the codes back; any other reply is its error.
  Result<Reply> Expect(std::string_view command, std::initializer_list<int> codes) {
    // An unwanted code does not close the connection, unlike an I/O error, so Quit can still send
    // its command.
    auto [reply, err] = Command(command);
    if (err) return {{}, err};
    for (int code : codes) {
      if (reply.code == code) return {std::move(reply), {}};
    }
    return {{}, Fail(ReplyText(reply))};
  }

  Error Hello() {
    // After STARTTLS the earlier list no longer counts, as it arrived unprotected. If EHLO is
    // refused the map stays empty, so Start tries neither STARTTLS nor AUTH.
    extensions.clear();
    auto [reply, err] = Command("EHLO localhost");
    if (err) return err;
    if (reply.code == 250) {
      for (size_t i = 1; i < reply.lines.size(); ++i) {
        const std::string& line = reply.lines[i];
        const size_t space = line.find(' ');
        const std::string keyword = UpperAscii(line.substr(0, space));
        extensions[keyword] = space == std::string::npos ? "" : line.substr(space + 1);
      }
      return {};
    }
    return Expect("HELO localhost", {250}).err;
  }

  Error StartTls() {
    if (auto [reply, err] = Expect("STARTTLS", {220}); err) return err;
    // Bytes the server sent before the handshake would otherwise be read as if protected.
    if (!buffer.empty()) {
      Close();
      return Error("smtp: data sent ahead of the TLS handshake");
    }
    if (Error err = Handshake()) return err;
    // The server may offer other extensions inside TLS, often AUTH, so they are asked for again.
    return Hello();
  }

  // After a challenge we will not answer, "*" cancels the exchange (RFC 4954).
  Error Abandon(Error why) {
    (void)Command("*");
    // The reply to "*" is ignored, so the caller gets the reason for cancelling.
    return why;
  }

  // Prefers CRAM-MD5, takes LOGIN only when PLAIN is not offered, and otherwise uses PLAIN: "LOGIN
  // CRAM-MD5" selects CRAM-MD5, "PLAIN LOGIN" selects PLAIN.
  Error Authenticate(const std::string& mechanisms) {
    const std::string& user = options.username;
    const std::string& password = options.password;
    enum class Mechanism { kCramMd5, kLogin, kPlain };
    Mechanism mechanism = Mechanism::kPlain;
    if (mechanisms.find("CRAM-MD5") != std::string::npos) {
      mechanism = Mechanism::kCramMd5;
    } else if (mechanisms.find("LOGIN") != std::string::npos &&
               mechanisms.find("PLAIN") == std::string::npos) {
      mechanism = Mechanism::kLogin;
    }
    // CRAM-MD5 is exempt because it sends a keyed digest, not the password itself.
    if (mechanism != Mechanism::kCramMd5 && !encrypted && !IsLocalHost(options.host)) {
      return Error("smtp: refusing to send the password over an unencrypted connection");
    }
    // Every form in which the credentials can go out, so that a server that echoes what it
    // was sent cannot bring them into an error text.
    AddSecret(password);
    AddSecret(crypto::Base64Encode(password));
    AddSecret(crypto::Base64Encode(user));

    switch (mechanism) {
      case Mechanism::kPlain: {
        // PLAIN joins an empty authorization identity, the user and the password with NUL bytes.
        // The first NUL is built by count, since a "\0" literal would convert to an empty string.
        std::string credentials = std::string(1, '\0') + user + '\0' + password;
        const std::string encoded = crypto::Base64Encode(credentials);
        OPENSSL_cleanse(credentials.data(), credentials.size());
        AddSecret(encoded);
        return Expect("AUTH PLAIN " + encoded, {235}).err;
      }
      case Mechanism::kLogin: {
        auto [reply, err] = Command("AUTH LOGIN");
        // Rounds 0 and 1 answer the two prompts in whichever order they come. Each answer's reply
        // is judged at the top of the next round, where 235 ends the login.
        for (int round = 0;; ++round) {
          if (err) return err;
          if (reply.code == 235) return {};
          if (reply.code != 334) return Fail(ReplyText(reply));
          // Two prompts; a server that keeps asking is not one to answer.
          if (round == 2) return Abandon(Error("smtp: unexpected LOGIN challenge"));
          const std::string prompt = crypto::Base64Decode(reply.lines[0]).value;
          std::string answer;
          if (prompt == "Username:") {
            answer = crypto::Base64Encode(user);
          } else if (prompt == "Password:") {
            answer = crypto::Base64Encode(password);
          } else {
            return Abandon(Error("smtp: unexpected LOGIN challenge"));
          }
          auto next = Command(answer);
          reply = std::move(next.value);
          err = std::move(next.err);
        }
      }
      case Mechanism::kCramMd5: {
        auto [reply, err] = Expect("AUTH CRAM-MD5", {334});
        if (err) return err;
        auto [challenge, bad] = crypto::Base64Decode(reply.lines[0]);
        if (bad) return Abandon(Error("smtp: malformed CRAM-MD5 challenge"));
        // The password is the HMAC key and the decoded challenge the message. The answer is the
        // user name, a space and the digest in hexadecimal, all in Base64.
        auto [digest, failed] = crypto::HmacMd5(password, challenge);
        if (failed) return Abandon(failed);
        std::string response = crypto::Base64Encode(user + " " + crypto::HexEncode(digest));
        AddSecret(response);
        return Expect(response, {235}).err;
      }
    }
    return Error("smtp: no authentication mechanism");
  }

  Error Start() {
    if (Error err = Connect()) return err;
    // On port 465 TLS starts before the greeting, so the handshake must come first; waiting for
    // the greeting would only run into the timeout.
    if (options.port == 465) {
      if (Error err = Handshake()) return err;
    }
    auto [greeting, err] = ReadReply();
    if (err) return err;
    if (greeting.code != 220) return Fail(ReplyText(greeting));
    if (Error e = Hello()) return e;
    // Comes before the login, so that credentials travel encrypted when the server offers
    // STARTTLS.
    if (!encrypted && extensions.contains("STARTTLS")) {
      if (Error e = StartTls()) return e;
    }
    if (!options.username.empty()) {
      if (auto auth = extensions.find("AUTH"); auth != extensions.end()) {
        if (Error e = Authenticate(auth->second)) return e;
      }
    }
    return {};
  }

  // Both addresses are parsed before the first command, so a bad one leaves the session untouched.
  // Only the bare address goes into the envelope; a display name is dropped.
  Error Send(std::string_view from, std::string_view to, std::string_view message) {
    auto [sender, from_err] = ParseMailbox(from);
    if (from_err) return from_err;
    auto [recipient, to_err] = ParseMailbox(to);
    if (to_err) return to_err;
    if (broken) return Error("smtp: connection closed");
    if (Error err = Expect("MAIL FROM:<" + sender.address + ">", {250}).err) return err;
    // 251 also accepts the recipient: the user is not local and the server will forward the
    // message.
    if (Error err = Expect("RCPT TO:<" + recipient.address + ">", {250, 251}).err) return err;
    if (Error err = Expect("DATA", {354}).err) return err;
    if (Error err = Write(DotStuff(message), "writing message")) return err;
    // The reply after the final "." decides whether the server has taken the message; the 354
    // before it only invited the text.
    auto [reply, err] = ReadReply();
    if (err) return err;
    if (reply.code != 250) return Fail(ReplyText(reply));
    return {};
  }

  // May be called repeatedly: Open calls it after a failed start, and the destructor after an
  // explicit Quit. The reply to QUIT is ignored, and the second check covers a command that failed
  // and already closed the connection.
  void Quit() {
    if (connected && !broken && !quit_sent) {
      quit_sent = true;
      (void)Command("QUIT");
    }
    if (!broken) Close();
  }
};

Result<std::unique_ptr<SmtpSession>> SmtpSession::Open(const SmtpOptions& options) {
  auto impl = std::make_unique<Impl>(options);
  // A refused greeting or login can leave the connection open, so Quit takes proper leave before
  // the error is returned.
  if (Error err = impl->Start()) {
    impl->Quit();
    return {nullptr, err};
  }
  return {std::unique_ptr<SmtpSession>(new SmtpSession(std::move(impl))), {}};
}

SmtpSession::SmtpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// May block for the write and reply timeouts if QUIT has not been sent yet. It is defined here
// because destroying impl_ needs the complete Impl type.
SmtpSession::~SmtpSession() { Quit(); }

Error SmtpSession::Send(std::string_view from, std::string_view to, std::string_view message) {
  return impl_->Send(from, to, message);
}

void SmtpSession::Quit() { impl_->Quit(); }

bool SmtpSession::Encrypted() const { return impl_->encrypted; }

}  // namespace corvane::platform::mail
