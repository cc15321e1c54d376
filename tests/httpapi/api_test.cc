// The API's own answers to the server: which requests may be served without waiting.
#include "httpapi/api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "httpapi/api_fixture.h"

namespace meritbook::httpapi {
namespace {

using meritbook::test_support::APITest;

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

// Every route answers a request without a token 401, but those open by design: a route added
// without a caller check fails here until it is listed as open.
TEST_P(APITest, EveryRouteButTheOpenOnesRefusesARequestWithoutAToken) {
  // Open by design, each for its reason.
  const std::set<std::string_view> open = {
      "/",                        // the service's description
      "/index.php",               // the same
      "/health.php",              // a key of its own
      "/health",                  // the same
      "/ready",                   // the load balancers' probe
      "/setup-storage.php",       // a key of its own
      "/metrics",                 // a key of its own
      "/export2/login.php",       // where a token is had
      "/export2/go.php",          // a share code stands for the caller
      "/export/getDocument.php",  // the same; without one, 403
      "/portfolio/",              // the fixed scripts
      "other",                    // no route: 404
  };
  // What a request needs beside the caller to reach the caller check: a route whose listing
  // is open while its changes are not.
  const std::map<std::string_view, std::string> query = {
      {"/export/faqsActions.php", "?action=create"},
  };
  std::set<std::string_view> routes;
  for (size_t slot = 0; slot < RouteSlotCount(); ++slot) {
    const std::string_view path = RouteLabel(slot);
    routes.insert(path);
    if (open.contains(path)) continue;
    auto extra = query.find(path);
    const std::string target =
        std::string(path) + (extra == query.end() ? std::string() : extra->second);
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      http::Response w = Call(method, target);
      EXPECT_EQ(w.status, 401);
      EXPECT_EQ(w.body, "{\"error\":\"Unauthorized\"}\n");
    }
  }
  // The lists name routes that exist, so that none outlives its route unseen.
  for (std::string_view path : open) EXPECT_TRUE(routes.contains(path)) << path;
  for (const auto& [path, extra] : query) EXPECT_TRUE(routes.contains(path)) << path;
}

}  // namespace
}  // namespace meritbook::httpapi
