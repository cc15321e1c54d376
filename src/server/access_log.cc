#include "server/access_log.h"

#include <algorithm>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "base/text.h"
#include "http/form.h"

namespace meritbook::server {

namespace {

// The longest target and method a line shows: a header may take a megabyte, a log line
// should not.
constexpr size_t kMaxTarget = 4096;
constexpr size_t kMaxMethod = 64;

// IsSecretName tells whether a query parameter named `raw` (as received) may carry a secret:
// a sign-in token ("auth"), a password, a key or a share code ("key" opens a portfolio,
// "code" names one to revoke), or any name holding "pass", "token", "secret" or "key"
// ("password", "new_password", "api_key"). Matching without regard to case and on a name
// that does not decode errs on the side of hiding.
bool IsSecretName(std::string_view raw) {
  std::optional<std::string> name = http::PercentDecode(raw, true);
  if (!name) return true;
  const std::string lower = base::AsciiLowered(*name);
  if (lower == "auth" || lower == "code") return true;
  for (std::string_view part : {"pass", "token", "secret", "key"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

// AppendForLog appends `s` with every byte outside printable ASCII (blanks and controls
// included) written as %XX, cut at `limit` bytes of output with "..." after.
void AppendForLog(std::string& out, std::string_view s, size_t limit) {
  const size_t start = out.size();
  // Every byte writes at least one, so bytes past the first limit + 1 cannot be shown.
  base::AppendPercentEncoded(out, s.substr(0, limit + 1), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f;
  });
  if (out.size() - start > limit) {
    out.resize(start + limit);
    out += "...";
  }
}

}  // namespace

std::string RedactTarget(std::string_view target) {
  std::string clean;
  clean.reserve(std::min(target.size(), kMaxTarget + 16));
  const size_t q = target.find('?');
  clean.append(target.substr(0, q));
  if (q != std::string_view::npos) {
    clean += '?';
    const std::string_view query = target.substr(q + 1);
    for (size_t start = 0;;) {
      const size_t end = query.find_first_of("&;", start);
      const std::string_view pair = query.substr(start, end - start);
      const size_t eq = pair.find('=');
      if (eq != std::string_view::npos && eq + 1 < pair.size() &&
          IsSecretName(pair.substr(0, eq))) {
        clean.append(pair.substr(0, eq + 1));
        clean += '-';
      } else {
        clean.append(pair);
      }
      if (end == std::string_view::npos) break;
      clean += query[end];
      start = end + 1;
    }
  }
  std::string out;
  AppendForLog(out, clean, kMaxTarget);
  return out;
}

std::string AccessLine(const AnsweredRequest& a) {
  std::string line = "access: ";
  line += a.client.empty() ? std::string_view("-") : a.client;
  line += ' ';
  if (a.method.empty()) {
    line += '-';
  } else {
    AppendForLog(line, a.method, kMaxMethod);
  }
  line += ' ';
  line += a.target.empty() ? std::string("-") : RedactTarget(a.target);
  line += ' ';
  line += std::to_string(a.status);
  line += ' ';
  line += a.body_bytes ? std::to_string(*a.body_bytes) : std::string("-");
  const int64_t us =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(a.took).count());
  const std::string fraction = std::to_string(us % 1000);
  line += ' ';
  line += std::to_string(us / 1000);
  line += '.';
  line.append(3 - fraction.size(), '0');
  line += fraction;
  line += "ms";
  return line;
}

std::string ClientAddress(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

}  // namespace meritbook::server
