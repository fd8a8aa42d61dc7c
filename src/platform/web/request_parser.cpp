#include "platform/web/request_parser.hpp"

#include "platform/ascii.hpp"
#include "platform/web/engine_impl.hpp"

namespace corvane::platform::web {

namespace http = boost::beast::http;

bool BodyBudget::TryTake(const std::string& client, size_t bytes) {
  if (bytes == 0) return true;
  std::lock_guard lock(mutex_);
  if (bytes > limit_ || used_ > limit_ - bytes) return false;
  size_t& held = by_client_[client];
  if (bytes > per_client_ || held > per_client_ - bytes) {
    if (held == 0) by_client_.erase(client);
    return false;
  }
  held += bytes;
  used_ += bytes;
  return true;
}

void BodyBudget::Give(const std::string& client, size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mutex_);
  used_ -= bytes;
  const auto found = by_client_.find(client);
  if (found == by_client_.end()) return;
  found->second -= bytes;
  if (found->second == 0) by_client_.erase(found);
}

RequestParser::RequestParser(Request& request, const Limits& limits, BodyBudget& budget)
    : request_(request), budget_(budget) {
  header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  body_limit(limits.max_body_bytes);
}

void RequestParser::ReleaseBody() {
  request_.body.clear();
  // A large body once should not pin its memory for the life of the connection.
  if (request_.body.capacity() > (64u << 10)) request_.body.shrink_to_fit();
  budget_.Give(request_.remote_address, taken_);
  taken_ = 0;
}

bool RequestParser::Take(size_t bytes, error_code& ec) {
  if (budget_.TryTake(request_.remote_address, bytes)) {
    taken_ += bytes;
    return true;
  }
  over_budget_ = true;
  ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  return false;
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    error_code&) {
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_field_impl(http::field field, string_view name, string_view value,
                                  error_code&) {
  request_.headers.push_back(
      {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  if (field == http::field::host) ++host_count_;
  if (field == http::field::transfer_encoding) has_transfer_encoding_ = true;
  if (field == http::field::expect &&
      EqualsIgnoringAsciiCase(std::string_view(value.data(), value.size()), "100-continue")) {
    expect_continue_ = true;
  }
}

void RequestParser::on_body_init_impl(boost::optional<std::uint64_t> const& length,
                                      error_code& ec) {
  // A length within the body limit is taken whole, before its memory is.
  if (length && Take(static_cast<size_t>(*length), ec)) {
    request_.body.reserve(static_cast<size_t>(*length));
  }
}

size_t RequestParser::on_body_impl(string_view body, error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  if (!Take(body.size(), ec)) return 0;
  request_.body.append(body.data(), body.size());
  return body.size();
}

int ReadFailureStatus(const RequestParser& parser, const boost::system::error_code& ec) {
  if (parser.over_budget()) return 503;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  return 0;
}

bool SplitTarget(std::string_view target, std::string_view* raw_path, std::string_view* query) {
  if (target == "*") {
    *raw_path = target;
    *query = {};
    return true;
  }
  if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
    const size_t authority = target.find("//") + 2;
    const size_t path_start = target.find_first_of("/?", authority);
    target = path_start == std::string_view::npos ? "/" : target.substr(path_start);
    if (target.front() == '?') {
      *raw_path = "/";
      *query = target.substr(1);
      return true;
    }
  }
  if (target.empty() || target.front() != '/') return false;
  const size_t q = target.find('?');
  *raw_path = target.substr(0, q);
  *query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return true;
}

bool CompleteRequest(const RequestParser& parser, Request& request) {
  std::string_view raw_path, query;
  if (!SplitTarget(request.target, &raw_path, &query)) return false;
  std::optional<std::string> decoded = DecodePath(raw_path);
  if (!decoded) return false;
  request.path = std::move(*decoded);
  request.query.assign(query.data(), query.size());
  // HTTP/1.1 requires exactly one Host; two would make the origin checks ambiguous.
  if (parser.host_count() > 1 || (parser.http_version() >= 11 && parser.host_count() == 0)) {
    return false;
  }
  // A body framed by anything but chunked cannot be delimited.
  if (parser.has_transfer_encoding() && !parser.chunked()) return false;
  return true;
}

}  // namespace corvane::platform::web
