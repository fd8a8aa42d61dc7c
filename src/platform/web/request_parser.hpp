// Request parsing: Beast's HTTP/1 parser filling a plain Request, and the checks that a
// parsed request must pass before any handler sees it. Included by the engine's own
// translation units only; nothing outside platform/web sees Beast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/web/web.hpp"

namespace corvane::platform::web {

// The bytes that request bodies being read and handled hold together, shared by every
// connection, and what the bodies of any one client address may hold of them, so that one
// client cannot take the whole budget from the others.
class BodyBudget {
 public:
  BodyBudget(size_t limit, size_t per_client) : limit_(limit), per_client_(per_client) {}
  // Takes `bytes` from the budget; false, taking nothing, when they would pass it or the
  // client's share.
  bool TryTake(const std::string& client, size_t bytes);
  void Give(const std::string& client, size_t bytes);

 private:
  const size_t limit_;
  const size_t per_client_;
  std::mutex mutex_;
  size_t used_ = 0;
  std::unordered_map<std::string, size_t> by_client_;
};

// Fills a Request straight from the parser's callbacks, reusing its buffers. The body's
// bytes are taken from the budget as they are announced or arrive; the parser gives them
// back when it goes, so it must live until the body is no longer needed.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(Request& request, const Limits& limits, BodyBudget& budget);
  ~RequestParser() override { budget_.Give(request_.remote_address, taken_); }
  bool expect_continue() const { return expect_continue_; }
  int host_count() const { return host_count_; }
  int http_version() const { return version_; }
  bool has_transfer_encoding() const { return has_transfer_encoding_; }
  // The body stopped because the budget was spent.
  bool over_budget() const { return over_budget_; }
  // Frees the request's body once it has been handled and gives its bytes back.
  void ReleaseBody();

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field field, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const& length, error_code&) override;
  size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  bool Take(size_t bytes, error_code& ec);

  Request& request_;
  BodyBudget& budget_;
  size_t taken_ = 0;
  bool over_budget_ = false;
  bool expect_continue_ = false;
  int host_count_ = 0;
  int version_ = 11;
  bool has_transfer_encoding_ = false;
};

// The status for a request that could not be read (400, 413, 431, or 503 past the body
// budget), or 0 when the connection just ended or was cut.
int ReadFailureStatus(const RequestParser& parser, const boost::system::error_code& ec);

// Sets the request's decoded path and its query from its target. False when the request must
// be refused with 400: a target that is not a path or holds a malformed escape, no Host in
// HTTP/1.1 or more than one, or a body framed by anything but chunked.
bool CompleteRequest(const RequestParser& parser, Request& request);

}  // namespace corvane::platform::web
