// request_reader.h: the parser that reads one HTTP/1.1 request off a connection: the header
// into a method, a target and httpapi::Headers, then the body into memory or into a file,
// whichever the route asks for.
//
//   RequestReader reader;
//   http::async_read_header(stream, buffer, reader, on_header);
//   ... in on_header, once the route is known ...
//   reader.ToMemory(&request.body, limit);
//   http::async_read(stream, buffer, reader, on_body);
//
// Beast's own message type is not used for requests because its fields cannot hold a value
// over 64 KiB, while the header as a whole may take up to 1 MiB.
//
// Thread-safety: none; a reader belongs to one connection's strand.
#pragma once

// g++ 12 needs <utility> ahead of Asio/Beast.
#include <utility>

#include <cstdint>
#include <string>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>

#include "http/message.h"

namespace meritbook::server {

// RequestReader parses one request; make a new one for each request on a connection.
// Errors come out of Beast's read calls: http::error::header_limit for a header over 1 MiB,
// http::error::body_limit for a body over the sink's limit, a system error when the file
// sink cannot write (write_failed() then tells so), and Beast's parse errors.
class RequestReader : public boost::beast::http::basic_parser<true> {
 public:
  RequestReader();

  // ToMemory sends the body to `out`, refusing it (error::body_limit) past `limit` bytes.
  void ToMemory(std::string* out, uint64_t limit) {
    mem_ = out;
    limit_ = limit;
  }
  // ToFile sends the body to the open descriptor `fd` (not owned), refusing it
  // (error::body_limit) past `limit` bytes; 0 means no limit.
  void ToFile(int fd, uint64_t limit) {
    fd_ = fd;
    limit_ = limit;
  }

  // The request line, once the header is read.
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  boost::beast::http::verb verb() const { return verb_; }
  unsigned version() const { return version_; }  // as Beast counts it: 11 for HTTP/1.1

  // TakeHeaders hands over the header fields read, in the order received.
  http::Headers TakeHeaders() { return std::move(headers_); }

  // write_failed tells whether the file sink could not write (errno came out as the error).
  bool write_failed() const { return write_failed_; }

 private:
  void on_request_impl(boost::beast::http::verb verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::beast::error_code& ec) override;
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  // Take passes body bytes to the sink; on error it takes none.
  size_t Take(boost::beast::string_view body, boost::beast::error_code& ec);

  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
  http::Headers headers_;
  bool write_failed_ = false;

  std::string* mem_ = nullptr;
  uint64_t limit_ = 0;
  uint64_t written_ = 0;  // to the file
  int fd_ = -1;
};

}  // namespace meritbook::server
