// unzip.h: reading a ZIP archive back in a test (the workbooks and the portfolio archive),
// with libzip.
#pragma once

#include <zip.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace meritbook::test_support {

// Entry: one file of an archive, in archive order.
struct Entry {
  std::string name;
  std::string content;
};

// Unzip reads every entry of a ZIP archive in order; empty, after a failed expectation, when
// `bytes` is not one.
inline std::vector<Entry> Unzip(const std::string& bytes) {
  std::vector<Entry> out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source != nullptr
                       ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error)
                       : nullptr;
  if (archive == nullptr) {
    ADD_FAILURE() << "not a ZIP archive: " << zip_error_strerror(&error);
    if (source != nullptr) zip_source_free(source);
    zip_error_fini(&error);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    EXPECT_EQ(zip_stat_index(archive, i, 0, &st), 0);
    zip_file_t* f = zip_fopen_index(archive, i, 0);
    if (f == nullptr) {
      ADD_FAILURE() << "cannot open entry " << i;
      continue;
    }
    std::string content(st.size, '\0');
    EXPECT_EQ(zip_fread(f, content.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out.push_back({st.name, std::move(content)});
  }
  zip_discard(archive);  // frees the source too
  zip_error_fini(&error);
  return out;
}

// UnzipByName: the entries of Unzip by name.
inline std::map<std::string, std::string> UnzipByName(const std::string& bytes) {
  std::map<std::string, std::string> out;
  for (Entry& e : Unzip(bytes)) out[e.name] = std::move(e.content);
  return out;
}

}  // namespace meritbook::test_support
