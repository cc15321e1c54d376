// config.h: the configuration record and its YAML loader.
//
//   models::Result<config::Config> cfg = config::Load("/etc/portfolio/config.yaml");
//   if (!cfg) { base::Log("config: " + cfg.error().message); return 1; }
//
// The record is read-only once loaded and shared by every request without locking.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/error.h"

namespace meritbook::config {

struct Organization {
  std::string Name;          // name
  std::string Product;       // product_title
  std::string SupportWeb;    // support_web
  std::string SupportEmail;  // support_email
};

struct Storage {
  std::string DataDir;  // data_dir, default "/var/lib/portfolio/data"
};

// Sizes and counts below: 0 turns the cap off.
struct Uploads {
  std::string BaseDir;                  // base_dir, default "/var/lib/portfolio/uploads"
  uint64_t MaxFileSize = 100ull << 20;  // max_file_size: bytes of one uploaded file
  uint64_t UserQuota = 2ull << 30;      // user_quota: bytes of one user's stored uploads
};

// Limits: caps on what one user may store in the dataset.
struct Limits {
  uint64_t NameChars = 1000;         // name_chars: names, dates, links (Unicode characters)
  uint64_t TextChars = 20000;        // text_chars: descriptions and FAQ answers
  uint64_t DocumentsPerUser = 5000;  // documents_per_user: live documents of one user
};

struct CORS {
  std::vector<std::string> AllowedOrigins;  // allowed_origins; empty lets every origin in
};

struct Config {
  std::string Listen;          // listen, default "127.0.0.1:8080"
  std::string HealthCheckKey;  // healthcheck_key
  std::string StaticDir;       // static_dir, default "/var/lib/portfolio/static"
  Organization Org;            // organization
  Storage Store;               // storage
  Uploads Upload;              // uploads
  Limits Limit;                // limits
  CORS Cors;                   // cors
  std::string TokenSecret;     // token_secret
  std::string DemoPassword;    // demo_password
};

inline constexpr char kDefaultConfigPath[] = "/etc/portfolio/config.yaml";

// Load reads and parses the YAML file at `path` and applies the defaults. Errors: the file
// cannot be read (the text names the path), malformed YAML, a key repeated in one mapping,
// or a value of the wrong kind (the text names the line).
models::Result<Config> Load(const std::string& path);

// Parse is Load without the file: parses YAML text and applies the defaults.
models::Result<Config> Parse(const std::string& yaml);

}  // namespace meritbook::config
