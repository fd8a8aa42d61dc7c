// Request parsing: Beast's HTTP/1 parser filling a plain Request, and the checks that a
// parsed request must pass before any handler sees it. Included by the engine's own
// translation units only; nothing outside platform/web sees Beast.
#pragma once

#include <cstdint>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/web/web.hpp"

namespace corvane::platform::web {

// Fills a Request straight from the parser's callbacks, reusing its buffers.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(Request& request, const Limits& limits);
  bool expect_continue() const { return expect_continue_; }
  int host_count() const { return host_count_; }
  int http_version() const { return version_; }
  bool has_transfer_encoding() const { return has_transfer_encoding_; }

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

  Request& request_;
  bool expect_continue_ = false;
  int host_count_ = 0;
  int version_ = 11;
  bool has_transfer_encoding_ = false;
};

// The status for a request that could not be read (400, 413 or 431), or 0 when the
// connection just ended.
int ReadFailureStatus(const boost::system::error_code& ec);

// Sets the request's decoded path and its query from its target. False when the request must
// be refused with 400: a target that is not a path or holds a malformed escape, no Host in
// HTTP/1.1 or more than one, or a body framed by anything but chunked.
bool CompleteRequest(const RequestParser& parser, Request& request);

}  // namespace corvane::platform::web
