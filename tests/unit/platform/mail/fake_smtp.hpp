// A scripted SMTP peer on a loopback socket, run by one thread, for the cases a real server
// does not show: it answers each command from a script and records every line it receives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::platform::mail::testing {

struct Script {
  // Sent on connecting; empty: the server never says a word.
  std::string greeting = "220 fake.test ESMTP";
  // Reply to EHLO; lines joined by "\r\n".
  std::string ehlo = "250-fake.test\r\n250 8BITMIME";
  // Replies by command verb (upper case), over the defaults below; "." is the end of DATA.
  std::map<std::string, std::string> replies = {};
  // Replies to AUTH and to each line that follows a 334 challenge, in order.
  std::vector<std::string> auth = {};
  // The verb from which on the server reads but never answers again.
  std::string silent_from = {};
  // The verb after whose reply the server hangs up.
  std::string close_after = {};
};

class FakeSmtpServer {
 public:
  explicit FakeSmtpServer(Script script, const char* ip = "127.0.0.1")
      : script_(std::move(script)) {
    const bool v6 = std::string_view(ip).find(':') != std::string_view::npos;
    sockaddr_storage storage{};
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (v6) {
      auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
      addr->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, ip, &addr->sin6_addr);
    } else {
      auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
      addr->sin_family = AF_INET;
      ::inet_pton(AF_INET, ip, &addr->sin_addr);
    }
    listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto* sa = reinterpret_cast<sockaddr*>(&storage);
    if (listener_ < 0 || ::bind(listener_, sa, len) != 0 || ::listen(listener_, 1) != 0) {
      if (listener_ >= 0) ::close(listener_);
      listener_ = -1;
      throw std::runtime_error(std::string("fake smtp: cannot listen on ") + ip);
    }
    ::getsockname(listener_, sa, &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~FakeSmtpServer() { Finish(); }

  int port() const { return port_; }

  // Waits until the client has gone (or, if none came, stops waiting for one) and returns
  // every line received: commands, AUTH continuations, and the DATA lines as sent.
  const std::vector<std::string>& Lines() {
    Finish();
    return lines_;
  }
  bool Connected() {
    Finish();
    return connected_;
  }
  // The commands alone, without DATA content.
  std::vector<std::string> Commands() {
    Finish();
    return commands_;
  }
  // The DATA content as received, dot-stuffing and the final "." line included.
  std::string Data() {
    Finish();
    return data_;
  }

 private:
  void Finish() {
    if (listener_ >= 0) {
      ::shutdown(listener_, SHUT_RDWR);  // wakes an accept that no client will answer
    }
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) {
      ::close(listener_);
      listener_ = -1;
    }
  }

  void Send(int fd, const std::string& reply) {
    const std::string text = reply + "\r\n";
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  std::string Default(const std::string& verb) {
    if (verb == "EHLO") return script_.ehlo;
    if (verb == "HELO") return "250 fake.test";
    if (verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP") return "250 ok";
    if (verb == "DATA") return "354 go ahead";
    if (verb == ".") return "250 queued";
    if (verb == "QUIT") return "221 bye";
    if (verb == "STARTTLS") return "454 TLS not available";
    if (verb == "*") return "501 cancelled";
    return "500 unknown command";
  }

  void Serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    connected_ = true;
    bool silent = script_.greeting.empty();
    if (!silent) Send(fd, script_.greeting);
    bool in_data = false;
    bool challenged = false;
    size_t auth_next = 0;
    std::string buffer;
    char chunk[4096];
    while (true) {
      const size_t eol = buffer.find("\r\n");
      if (eol == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        continue;
      }
      const std::string line = buffer.substr(0, eol);
      buffer.erase(0, eol + 2);
      lines_.push_back(line);
      std::string verb;
      if (in_data) {
        data_ += line + "\r\n";
        if (line != ".") continue;
        in_data = false;
        verb = ".";
      } else if (challenged) {
        verb = "AUTH";  // a continuation of the exchange
      } else {
        commands_.push_back(line);
        verb = line.substr(0, line.find(' '));
        for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      if (verb == script_.silent_from) silent = true;
      if (silent) continue;
      std::string reply;
      if (verb == "AUTH") {
        reply = auth_next < script_.auth.size() ? script_.auth[auth_next++] : "535 no";
      } else if (auto it = script_.replies.find(verb); it != script_.replies.end()) {
        reply = it->second;
      } else {
        reply = Default(verb);
      }
      challenged = reply.starts_with("334");
      if (verb == "DATA" && reply.starts_with("354")) in_data = true;
      Send(fd, reply);
      if (verb == script_.close_after) break;
    }
    ::close(fd);
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  bool connected_ = false;
  std::vector<std::string> lines_;
  std::vector<std::string> commands_;
  std::string data_;
};

}  // namespace corvane::platform::mail::testing
