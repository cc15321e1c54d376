// The API's own answers to the server: which requests may be served without waiting.
#include "httpapi/api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "httpapi/api_fixture.h"

namespace meritbook::httpapi {
namespace {

using meritbook::testing::APITest;

MERITBOOK_ON_EVERY_STORE(APITest);

TEST_P(APITest, OnlyTheFixedScriptsAreServedWithoutWaiting) {
  struct Case {
    const char* target;
    bool serve_waits;
    bool plan_waits;
  };
  const Case cases[] = {
      {"/portfolio/stip.php", false, false},
      {"/portfolio/a/b/faculty.php?ID=3", false, false},
      {"/portfolio/", false, false},
      {"/portfolio/any.html", false, false},
      {"/portfolio/stud.php", true, false},  // loads the dataset
      {"/portfolio/x/stud.php/", true, false},
      {"/portfolio", true, false},  // no script path: a route lookup
      {"/export2/login.php", true, false},
      {"/export/faqsActions.php", true, false},
      {"/", true, false},
      {"/uploads/uploadAvatar.php", true, true},
      {"/uploads/uploadSDp.php", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::optional<http::Request> r = http::Request::Parse("GET", c.target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(api_->ServeWaits(*r), c.serve_waits);
    EXPECT_EQ(api_->PlanWaits(*r), c.plan_waits);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data")) << "deciding touches no storage";
}

}  // namespace
}  // namespace meritbook::httpapi
