// store_fixture.h: what the tests of the file store share: a fixture with a data directory of
// its own, a listing of the files the store leaves there, and an update that adds a document.
//
//   TEST_F(StoreFileTest, ...) {
//     storage::Store store(Dir());
//     store.Update([](models::DataStore& d) { return AddDoc(d, "a"); });
//     EXPECT_EQ(Named(Dir(), "data.json.").size(), 0u);
//   }
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/error.h"
#include "models/records.h"
#include "support/testutil.h"

namespace meritbook::test_support {

// Named: the names in `dir` that start with `prefix`, sorted.
inline std::vector<std::string> Named(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// AddDoc: an update that appends one document of the demo student, named `name`, and counts
// it in NextDocID.
inline models::Status AddDoc(models::DataStore& d, const std::string& name) {
  d.UserDocs.mut().push_back({d.NextDocID++, "900001", name, "", "2025-01-01", 1, "", 0});
  return models::Ok();
}

// StoreFileTest: a fresh directory with the store's data directory, not yet made, in it.
class StoreFileTest : public ::testing::Test {
 protected:
  std::string Dir() const { return tmp_ / "data"; }
  std::string File() const { return tmp_ / "data/data.json"; }
  // Put writes the data file, making its directory first.
  void Put(const std::string& content) {
    std::filesystem::create_directories(Dir());
    WriteFile(File(), content);
  }
  TempDir tmp_;
};

}  // namespace meritbook::test_support
