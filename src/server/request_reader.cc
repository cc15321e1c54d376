#include "server/request_reader.h"

#include <cerrno>
#include <limits>
#include <string_view>

#include <boost/beast/http/error.hpp>

#include "base/posix.h"

namespace meritbook::server {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

constexpr uint32_t kHeaderLimit = 1u << 20;

std::string_view ToStringView(beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

RequestReader::RequestReader() {
  header_limit(kHeaderLimit);
  // The body's limit is checked here, by the sink; Beast's own check runs only against a
  // declared length, before the route is known.
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestReader::on_request_impl(bhttp::verb verb, beast::string_view method,
                                    beast::string_view target, int version, beast::error_code&) {
  verb_ = verb;
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestReader::on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                                  beast::error_code&) {
  headers_.Add(ToStringView(name), ToStringView(value));
}

void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      beast::error_code& ec) {
  if (mem_ == nullptr && fd_ < 0) {
    ec = bhttp::error::unexpected_body;  // no sink chosen: a programming error
    return;
  }
  // Nothing is reserved from the declared length, which a client may announce and never
  // send: the body takes memory as its bytes arrive, growing geometrically (Take).
  if ((mem_ != nullptr || limit_ != 0) && length && *length > limit_) {
    ec = bhttp::error::body_limit;
  }
}

size_t RequestReader::Take(beast::string_view body, beast::error_code& ec) {
  if (mem_ != nullptr) {
    if (body.size() > limit_ - mem_->size()) {
      ec = bhttp::error::body_limit;
      return 0;
    }
    mem_->append(body.data(), body.size());
    return body.size();
  }
  if (limit_ != 0 && body.size() > limit_ - written_) {
    ec = bhttp::error::body_limit;
    return 0;
  }
  if (base::WriteAll(fd_, body.data(), body.size()) != 0) {
    ec = beast::error_code(errno, beast::system_category());
    write_failed_ = true;
    return 0;
  }
  written_ += body.size();
  return body.size();
}

}  // namespace meritbook::server
