/*
 * Finds a request's client by walking the forwarded addresses from the nearest hop outwards,
 * moving `hop` one entry left only while the address it holds is trusted.
 */
#include "http/client_address.h"

#include <optional>

#include "base/text.h"

namespace meritbook::http {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ClientAddress(std::string_view peer, const Headers& headers,
                          const std::vector<base::IpNetwork>& trusted) {
  if (trusted.empty()) return std::string(peer);
  std::optional<base::IpAddress> hop = base::IpAddress::Parse(peer);
  if (!hop || !base::AnyContains(trusted, *hop)) return std::string(peer);
  // The fields of a repeated header form one list, in order: walk them from the last.
  const auto& fields = headers.fields();
  for (auto f = fields.rbegin(); f != fields.rend(); ++f) {
    if (!base::EqualsIgnoreCase(f->first, "X-Forwarded-For")) continue;
    std::string_view list = f->second;
    for (;;) {
      // Cutting at the last comma takes entries from the right: "a, b" yields "b", then "a". An
      // empty field yields one empty entry, which ends the walk.
      const size_t comma = list.rfind(',');
      const std::string_view entry =
          TrimBlanks(comma == std::string_view::npos ? list : list.substr(comma + 1));
      std::optional<base::IpAddress> a = base::IpAddress::Parse(entry);
      // `hop` moves only after a successful parse, so it still holds the previous, trusted
      // address.
      if (!a) return hop->ToString();
      hop = *a;
      if (!base::AnyContains(trusted, *hop)) return hop->ToString();
      if (comma == std::string_view::npos) break;
      list = list.substr(0, comma);
    }
  }
  // Without the header, `hop` is still the peer.
  return hop->ToString();
}

}  // namespace meritbook::http
