// import_bench: the student register through the real program (-import-users) on the large
// dataset, on the file store and on the PostgreSQL store: the wall time of a register of
// 20,000 rows that adds half its users and refreshes the other half, and of the same table
// once more with every row changed, and of a table of one row, which shows what starting and
// loading the dataset take alone. The time is the operator's: the program's start, the
// dataset's load, the table's reading and the one change that stores it. Target: under 5 s
// each.
//
//   import_bench [rows] [dataset_users]   (20000, 20000; 10 documents per dataset user)
//
// Runs the built program and a PostgreSQL server of its own (scripts/test-postgres.sh, with
// fsync on) under /tmp; removes both when done.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <libpq-fe.h>

#include "bench_util.h"
#include "models/codec.h"
#include "support/dataset.h"

namespace {

using meritbook::bench::Die;
namespace fs = std::filesystem;

bool Run(const std::string& line) { return std::system(line.c_str()) == 0; }

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) Die("cannot write " + path);
}

// Register: `rows` rows in the form a spreadsheet saves (byte-order mark, semicolons, CRLF,
// quoted names); the first half are users of the generated dataset, the rest new.
std::string Register(int rows, int dataset_users, const std::string& suffix) {
  std::string out =
      "\xEF\xBB\xBFvy_id;vy_fio;vy_lvl;vy_form;vy_faculty;vy_curs;vy_gt;vy_gt_name\r\n";
  for (int i = 0; i < rows; ++i) {
    const int id = i < rows / 2 && i < dataset_users ? 1000000 + i : 5000000 + i;
    out += std::to_string(id) + ";\"Студентова; Мария Ивановна " + std::to_string(i) + suffix +
           "\";1;1;" + (i % 3 == 0 ? "8" : "3") + ";" + std::to_string(1 + i % 4) + ";" +
           std::to_string(100 + i % 50) + ";\"09.03.01 Информатика и \"\"ВТ\"\"\"\r\n";
  }
  return out;
}

// Seconds runs a command line and gives its wall time, or -1 when it failed.
double Seconds(const std::string& line) {
  const auto began = std::chrono::steady_clock::now();
  if (!Run(line)) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

std::string Verdict(double s) { return s < 0 ? "failed" : s < 5 ? "met" : "missed"; }

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int dataset_users = argc > 2 ? std::atoi(argv[2]) : 20000;
  if (rows <= 0 || dataset_users <= 0) {
    std::fprintf(stderr, "usage: import_bench [rows] [dataset_users]\n");
    return 2;
  }
  const std::string binary = MERITBOOK_BINARY_PATH;
  const std::string script = std::string(MERITBOOK_SOURCE_DIR) + "/scripts/test-postgres.sh";

  std::string tmpl = "/tmp/meritbook-importbench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  const std::string work = tmpl;
  ::chmod(work.c_str(), 0755);  // the cluster's owner, postgres, must reach its directory
  const std::string pg_dir = work + "/pg";

  std::fprintf(stderr, "generating %d users / %d documents and a register of %d rows\n",
               dataset_users, dataset_users * 10, rows);
  const std::string data_file = meritbook::models::RenderDataFile(
      meritbook::test_support::GenerateDataset(dataset_users, dataset_users * 10));
  fs::create_directories(work + "/file/data");
  WriteText(work + "/file/data/data.json", data_file);
  WriteText(work + "/dataset.json", data_file);
  WriteText(work + "/first.csv", Register(rows, dataset_users, ""));
  WriteText(work + "/again.csv", Register(rows, dataset_users, " (2)"));
  WriteText(work + "/one.csv", Register(1, dataset_users, " (3)"));
  WriteText(work + "/file.yaml", "storage:\n  data_dir: \"" + work + "/file/data\"\n");

  std::fprintf(stderr, "starting PostgreSQL (fsync on) in %s\n", pg_dir.c_str());
  if (!Run("TEST_PG_DURABLE=1 " + script + " start " + pg_dir)) Die("PostgreSQL did not start");
  {
    PGconn* c = PQconnectdb(("host=" + pg_dir + " user=postgres dbname=postgres").c_str());
    PGresult* r = PQexec(c, "CREATE DATABASE meritbook");
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    PQfinish(c);
    if (!ok) Die("CREATE DATABASE");
  }
  const std::string url = "host=" + pg_dir + " user=postgres dbname=meritbook";
  WriteText(work + "/postgres.yaml", "storage:\n  backend: postgres\n  data_dir: \"" + work +
                                         "/unused\"\n  postgres:\n    url: \"" + url + "\"\n");
  const bool pg_ready =
      Run(binary + " -config " + work + "/postgres.yaml -import-json " + work + "/dataset.json");

  const std::string quiet = " >/dev/null 2>&1";
  std::printf("| store | register | rows | seconds | target < 5 s |\n|---|---|---|---|---|\n");
  for (const char* store : {"file", "postgres"}) {
    if (std::string(store) == "postgres" && !pg_ready) {
      std::printf("| postgres | (the dataset could not be loaded) | | | failed |\n");
      continue;
    }
    const std::string cmd = binary + " -config " + work + "/" + store + ".yaml -import-users ";
    struct Table {
      const char* file;
      const char* what;
      int rows;
    };
    for (const Table& t : {Table{"first", "half new, half refreshed", rows},
                           Table{"again", "every row changed", rows},
                           Table{"one", "one row: start and load alone", 1}}) {
      const double s = Seconds(cmd + work + "/" + t.file + ".csv" + quiet);
      std::printf("| %s | %s | %d | %.2f | %s |\n", store, t.what, t.rows, s, Verdict(s).c_str());
      std::fflush(stdout);
    }
  }

  Run(script + " stop " + pg_dir + " >/dev/null 2>&1");
  fs::remove_all(work);
  return 0;
}
