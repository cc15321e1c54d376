/*
 * Turns text into addresses and CIDR blocks, tests membership and writes both back as text. Both
 * families share one 16-byte form, with the IPv4 bytes at 12 to 15 behind ff ff, so matching needs
 * no case per family. Block parsing goes through address parsing, shifts a prefix written as IPv4
 * by 96 and clears the address bits past the prefix; matching relies on that cleared base.
 */
#include "base/ip_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace meritbook::base {

namespace {

constexpr size_t kV4Offset = 12;  // the IPv4 bytes of an IPv4-mapped address
constexpr int kV4PrefixBase = 96;

bool IsV4Mapped(const std::array<uint8_t, 16>& b) {
  for (size_t i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // inet_pton wants a terminated string; no address is longer than this.
  char buf[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddress a;
  // A colon tells the families apart: IPv6 text has at least two, dotted IPv4 none.
  if (text.find(':') == std::string_view::npos) {
    in_addr v4{};
    if (::inet_pton(AF_INET, buf, &v4) != 1) return std::nullopt;
    a.bytes_[10] = 0xff;
    a.bytes_[11] = 0xff;
    std::memcpy(a.bytes_.data() + kV4Offset, &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, buf, &v6) != 1) return std::nullopt;
  std::memcpy(a.bytes_.data(), &v6, 16);
  return a;
}

bool IpAddress::IsV4() const { return IsV4Mapped(bytes_); }

std::string IpAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  if (IsV4()) {
    in_addr v4{};
    std::memcpy(&v4, bytes_.data() + kV4Offset, 4);
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
  } else {
    in6_addr v6{};
    std::memcpy(&v6, bytes_.data(), 16);
    ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  }
  return buf;
}

std::optional<IpNetwork> IpNetwork::Parse(std::string_view text) {
  const size_t slash = text.find('/');
  // Without a slash, substr(0, npos) is the whole text and the prefix stays 128, a single address.
  std::optional<IpAddress> a = IpAddress::Parse(text.substr(0, slash));
  if (!a) return std::nullopt;
  // Written as IPv4, the prefix counts the 32 bits of IPv4; it counts from bit 96 here.
  const bool v4_text = text.substr(0, slash).find(':') == std::string_view::npos;
  IpNetwork n;
  n.prefix_ = 128;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    int p = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
    if (digits.empty() || digits.size() > 3 || ec != std::errc() ||
        end != digits.data() + digits.size() || p < 0 || p > (v4_text ? 32 : 128)) {
      return std::nullopt;
    }
    n.prefix_ = v4_text ? kV4PrefixBase + p : p;
  }
  n.base_ = *a;
  for (int bit = n.prefix_; bit < 128; ++bit) {
    n.base_.bytes_[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
  return n;
}

bool IpNetwork::Contains(const IpAddress& a) const {
  const int whole = prefix_ / 8;
  if (std::memcmp(a.bytes_.data(), base_.bytes_.data(), static_cast<size_t>(whole)) != 0) {
    return false;
  }
  // Returning here also keeps a prefix of 128 from indexing byte 16, past the array.
  if (prefix_ % 8 == 0) return true;
  // With 4 bits left over, 0xff00 >> 4 is 0x0ff0, cut to 0xf0. Only `a` needs the mask, as the
  // base has those bits cleared.
  const auto mask = static_cast<uint8_t>(0xff00u >> (prefix_ % 8));
  return (a.bytes_[whole] & mask) == base_.bytes_[whole];
}

std::string IpNetwork::ToString() const {
  const bool v4 = base_.IsV4() && prefix_ >= kV4PrefixBase;
  return base_.ToString() + "/" + std::to_string(v4 ? prefix_ - kV4PrefixBase : prefix_);
}

bool AnyContains(const std::vector<IpNetwork>& nets, const IpAddress& a) {
  for (const IpNetwork& n : nets) {
    if (n.Contains(a)) return true;
  }
  return false;
}

}  // namespace meritbook::base
