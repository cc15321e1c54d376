// gunzip.h: decompressing a gzip reply in tests, with libdeflate's own decompressor.
#pragma once

#include <libdeflate.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace meritbook::test_support {

// Gunzip decompresses one gzip member; nullopt when it is not a valid one.
inline std::optional<std::string> Gunzip(std::string_view gz) {
  if (gz.size() < 18) return std::nullopt;
  // The trailer's last four bytes hold the original size (modulo 2^32), little-endian.
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) {
    size |= static_cast<uint32_t>(static_cast<unsigned char>(gz[gz.size() - 4 + i])) << (8 * i);
  }
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  std::string out(size, '\0');
  size_t got = 0;
  if (libdeflate_gzip_decompress(d.get(), gz.data(), gz.size(), out.data(), out.size(), &got) !=
      LIBDEFLATE_SUCCESS) {
    return std::nullopt;
  }
  out.resize(got);
  return out;
}

}  // namespace meritbook::test_support
