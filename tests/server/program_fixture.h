// program_fixture.h: the fixture of the tests that run the built program (MERITBOOK_BINARY)
// as a child process on a directory of its own and reach it through real sockets.
//
//   class ServiceTest : public meritbook::test_support::ProgramTest {};
//   TEST_F(ServiceTest, StopsOnSigterm) {
//     ASSERT_TRUE(Start("  stop_timeout: 10\n")) << Log();
//     ... connect to port_ ...
//   }
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "auth/token.h"
#include "support/child_process.h"
#include "support/loopback_fixture.h"
#include "support/ports.h"
#include "support/testutil.h"

namespace meritbook::test_support {

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = ProgramBinary();
    if (binary_.empty()) GTEST_SKIP() << kNoProgramBinary;
  }

  // Start runs the program with the given lines of its "server" section, `top` as more
  // top-level lines of its configuration and, when set, a limit on open files it cannot
  // raise. Another port is tried should somebody take the chosen one first. Given a
  // listening socket `passed_socket`, the program serves on that instead (passed as systemd
  // passes one), and port_ is its port.
  bool Start(const std::string& server_section, const std::string& top = "", rlim_t open_files = 0,
             int passed_socket = -1) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort();
      WriteFile(dir_ / "config.yaml",
                "listen: \"127.0.0.1:" + std::to_string(port_) + "\"\ntoken_secret: \"" +
                    kTestSecret + "\"\n" + top + "storage:\n  data_dir: \"" + dir_ / "data" +
                    "\"\nuploads:\n  base_dir: \"" + dir_ / "uploads" + "\"\nstatic_dir: \"" +
                    dir_ / "static" + "\"\nserver:\n" + server_section);
      if (passed_socket >= 0) port_ = SocketPort(passed_socket);
      if (proc_.Start(binary_, dir_ / "config.yaml", dir_ / "server.log", port_, open_files,
                      passed_socket)) {
        return true;
      }
    }
    return false;
  }

  // Log: what the program wrote to its standard output and error.
  std::string Log() const { return ReadFile(dir_ / "server.log"); }

  // Token: a token of the demo student, signed with the test key.
  static std::string Token() {
    return auth::TokenSigner(kTestSecret).IssueToken("900001", "student");
  }

  std::string binary_;
  TempDir dir_;
  ServerProcess proc_;
  uint16_t port_ = 0;
};

}  // namespace meritbook::test_support
