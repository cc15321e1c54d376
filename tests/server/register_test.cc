// The student register and the data-directory lock, through the built program: what
// -import-users prints and how it exits, and one process at a time on a file store's data
// directory.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "models/codec.h"
#include "server/program_fixture.h"
#include "support/loopback_fixture.h"
#include "support/ports.h"
#include "support/testutil.h"

namespace meritbook::test_support {
namespace {

class RegisterTest : public ProgramTest {
 protected:
  struct Run {
    int status = -1;     // exit status
    std::string output;  // standard output and error together
  };

  // RunProgram runs the program with `args` after its configuration option, for at most ten
  // seconds (a server that should have been refused is stopped then), and collects what it
  // printed.
  Run RunProgram(const std::string& config, const std::string& args) {
    const std::string line =
        "timeout -s KILL 10 " + binary_ + " -config '" + config + "' " + args + " 2>&1";
    Run r;
    FILE* p = ::popen(line.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
    const int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  // FileConfig: a file store on the fixture's data directory, on `port`.
  std::string FileConfig(const std::string& name, uint16_t port) {
    const std::string path = dir_ / name;
    WriteFile(path, "listen: \"127.0.0.1:" + std::to_string(port) + "\"\nstorage:\n  data_dir: \"" +
                        dir_ / "data" + "\"\n");
    return path;
  }
};

TEST_F(RegisterTest, ImportPrintsRefusalsAndWhatItStored) {
  const std::string config = FileConfig("import.yaml", FreePort());
  WriteFile(dir_ / "register.csv",
            "\xEF\xBB\xBFvy_id;vy_fio;vy_faculty\r\n"
            "900001;Иванова;3\r\n"
            "700001;\"Петров; Пётр\";8\r\n"
            "7x;Nobody;1\r\n"
            "900002;Student Two;3\r\n");
  Run r = RunProgram(config, "-import-users '" + dir_ / "register.csv" + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "line 4: vy_id \"7x\" is not decimal digits\n" + dir_ / "register.csv" +
                          ": 1 added, 2 updated, 0 unchanged, 1 refused\n");
  auto stored = ReadDataFile(dir_ / "data/data.json");
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(stored->Users->at("700001").VyFio, "Петров; Пётр");

  // Under -strict the refused row keeps the whole table out; the exit status says so.
  WriteFile(dir_ / "strict.csv", "vy_id,vy_fio\n700002,Fine\nabc,Refused\n");
  r = RunProgram(config, "-import-users '" + dir_ / "strict.csv" + "' -strict");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("line 3: vy_id \"abc\" is not decimal digits\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("strict.csv: 1 row(s) refused; nothing is stored"), std::string::npos)
      << r.output;
  stored = ReadDataFile(dir_ / "data/data.json");
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->Users->contains("700002"));

  // A table it cannot read at all.
  WriteFile(dir_ / "bad.csv", "vy_id,password\n1,x\n");
  r = RunProgram(config, "-import-users '" + dir_ / "bad.csv" + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("line 1: unknown column \"password\""), std::string::npos) << r.output;
}

TEST_F(RegisterTest, OneProcessAtATimeOnADataDirectory) {
  ASSERT_TRUE(Start("")) << Log();
  WriteFile(dir_ / "register.csv", "vy_id,vy_fio\n700001,Someone\n");
  const std::string busy = "another meritbook process is using " + dir_ / "data";

  // A second server on the same directory stops before it serves.
  Run second = RunProgram(FileConfig("second.yaml", FreePort()), "");
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_NE(second.output.find(busy), std::string::npos) << second.output;

  // The register is refused while the server runs, and nothing is written.
  const std::string config = FileConfig("import.yaml", FreePort());
  Run refused = RunProgram(config, "-import-users '" + dir_ / "register.csv" + "'");
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find(busy), std::string::npos) << refused.output;
  auto stored = ReadDataFile(dir_ / "data/data.json");
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->Users->contains("700001"));

  // Once the holder is gone, however it went, the next process has the directory.
  proc_.Kill();
  Run after = RunProgram(config, "-import-users '" + dir_ / "register.csv" + "'");
  EXPECT_EQ(after.status, 0) << after.output;
  stored = ReadDataFile(dir_ / "data/data.json");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->Users->contains("700001"));
  ASSERT_TRUE(Start("")) << Log();
}

}  // namespace
}  // namespace meritbook::test_support
