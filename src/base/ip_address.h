// ip_address.h: IP addresses and address blocks (CIDR), parsed from text and matched.
//
//   std::optional<IpNetwork> proxies = IpNetwork::Parse("10.0.0.0/8");
//   std::optional<IpAddress> a = IpAddress::Parse("10.1.2.3");
//   if (proxies && a && proxies->Contains(*a)) ...
//
// An IPv4 address is held as its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so "10.1.2.3" and
// "::ffff:10.1.2.3" (how a dual-stack listener sees an IPv4 peer) are one address, and an
// IPv4 block matches both.
//
// Thread-safety: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace meritbook::base {

class IpAddress {
 public:
  // Parse reads "192.0.2.1", "2001:db8::1" or "::ffff:192.0.2.1"; nothing else (no blanks,
  // ports, brackets or zone names). nullopt when the text is not such an address.
  static std::optional<IpAddress> Parse(std::string_view text);

  // IsV4 tells whether the address is an IPv4 one (also when it came IPv4-mapped).
  bool IsV4() const;

  // ToString writes an IPv4 address dotted ("127.0.0.1"), an IPv6 one in its shortest form.
  std::string ToString() const;

  bool operator==(const IpAddress&) const = default;

 private:
  friend class IpNetwork;
  std::array<uint8_t, 16> bytes_{};
};

class IpNetwork {
 public:
  // Parse reads an address ("192.0.2.1": that address alone) or a block ("10.0.0.0/8",
  // "2001:db8::/32"). Bits of the address beyond the prefix are ignored. nullopt for
  // anything else, a prefix longer than the address included.
  static std::optional<IpNetwork> Parse(std::string_view text);

  bool Contains(const IpAddress& a) const;

  // ToString writes the block as "address/prefix" in the address's own family.
  std::string ToString() const;

  bool operator==(const IpNetwork&) const = default;

 private:
  IpAddress base_;
  int prefix_ = 128;  // of the 128 bits of the IPv6 form
};

// AnyContains tells whether one of `nets` holds `a`.
bool AnyContains(const std::vector<IpNetwork>& nets, const IpAddress& a);

}  // namespace meritbook::base
