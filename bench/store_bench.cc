// store_bench: times the store on a large data file (20,000 users and 200,000 documents by
// default): the first Load (read and parse), a later Load, one Update that changes one
// document (and the copy of the document list it makes), and one save. Prints wall time, CPU
// time and page faults of each step.
//
//   store_bench [--warm] [dir] [users] [documents]
//   store_bench --write <file> [users] [documents]   only writes the generated data file
//
// dir defaults to a fresh directory under $TMPDIR. With --warm, freed memory stays in the
// process (mallopt), so steps after the first reuse mapped pages: the figures then show the
// work itself without the cost of first-touch page faults, which is high on some virtual
// machines.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "models/codec.h"
#include "storage/store.h"
#include "support/dataset.h"

namespace {

using namespace meritbook;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

long MinorFaults() {
  struct rusage ru {};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_minflt;
}

// One measured step: wall time, CPU time of this thread (user + system) and page faults.
// On a busy machine the wall time includes waiting for a CPU; the CPU time does not.
struct Phase {
  std::string name;
  double wall_ms = 0, cpu_ms = 0;
  long faults = 0;
};
std::vector<Phase> phases;

template <class F>
void Measure(std::string name, F&& f) {
  long f0 = MinorFaults();
  double c0 = ThreadCpuMs();
  auto t0 = Clock::now();
  f();
  phases.push_back(
      {std::move(name), Ms(Clock::now() - t0), ThreadCpuMs() - c0, MinorFaults() - f0});
}

bool WriteAll(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

long PeakRssMb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool write_only = false, warm = false;
  while (!args.empty() && args[0].starts_with("--")) {
    if (args[0] == "--write") {
      write_only = true;
    } else if (args[0] == "--warm") {
      warm = true;
    } else {
      Fail("unknown option " + args[0]);
    }
    args.erase(args.begin());
  }
  std::string target = args.size() > 0 ? args[0] : "";
  int users = args.size() > 1 ? std::atoi(args[1].c_str()) : 20000;
  int docs = args.size() > 2 ? std::atoi(args[2].c_str()) : 200000;
  if (warm) {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }

  std::string file;
  {
    models::DataStore data = test_support::GenerateDataset(users, docs);
    file = models::RenderDataFile(data);
  }
  if (write_only) {
    if (target.empty()) Fail("--write needs a file name");
    if (!WriteAll(target, file)) Fail("cannot write " + target);
    std::printf("wrote %s: %d users, %d documents, %.1f MB\n", target.c_str(), users, docs,
                static_cast<double>(file.size()) / 1e6);
    return 0;
  }
  if (target.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) Fail("cannot make a temporary directory");
    target = tmpl;
  }
  std::filesystem::create_directories(target);
  const std::string path = target + "/data.json";
  if (!WriteAll(path, file)) Fail("cannot write " + path);

  storage::Store store(target);
  storage::Snapshot first;
  Measure("first Load (read + parse)", [&] {
    auto snap = store.Load();
    if (!snap) Fail(snap.error().message);
    first = *snap;
  });
  if (first->UserDocs.get().size() != static_cast<size_t>(docs)) Fail("wrong document count");

  constexpr int kLoads = 1000000;
  auto t0 = Clock::now();
  for (int i = 0; i < kLoads; ++i) {
    auto snap = store.Load();
    if (!snap || snap->get() != first.get()) Fail("a later Load gave another snapshot");
  }
  double load_ns = Ms(Clock::now() - t0) * 1e6 / kLoads;

  for (int i = 0; i < 2; ++i) {
    // What an update pays before its save when it changes a document: the one copy of the
    // list that a group of updates shares.
    Measure("copy of the document list", [&] {
      models::DataStore work = *first;
      work.UserDocs.mut().emplace_back();
    });
  }
  for (int i = 0; i < 2; ++i) {
    Measure("Update changing one document", [&] {
      auto s = store.Update([docs, i](models::DataStore& d) {
        models::UserDoc& doc = d.UserDocs.mut().Mutable(static_cast<size_t>(docs / 2 + i));
        doc.Name = "Изменённое название";
        doc.IsDeleted = 1;
        return models::Ok();
      });
      if (!s) Fail(s.error().message);
    });
  }
  for (int i = 0; i < 2; ++i) {
    // A change to a counter copies no collection: render, write, fsync, rename, fsync dir.
    Measure("save alone (counter change)", [&] {
      auto s = store.Update([](models::DataStore& d) {
        ++d.NextFaqID;
        return models::Ok();
      });
      if (!s) Fail(s.error().message);
    });
  }
  const int64_t first_faq_id = first->NextFaqID;
  first.reset();
  for (int i = 0; i < 2; ++i) {
    Measure("parse data file in memory", [&] {
      if (auto parsed = models::ParseDataFile(file); !parsed) Fail(parsed.error().message);
    });
  }
  Measure("first Load of a second store", [&] {
    storage::Store again(target);
    auto snap = again.Load();
    if (!snap || (*snap)->NextFaqID != first_faq_id + 2) Fail("second store read another file");
  });
  for (int i = 0; i < 2; ++i) {
    Measure("render data file in memory", [&] {
      std::string out = models::RenderDataFile(**store.Load());
      if (out.size() < file.size() / 2) Fail("short rendering");
    });
  }

  std::printf("dataset: %d users, %d documents, data.json %.1f MB%s\n", users, docs,
              static_cast<double>(file.size()) / 1e6, warm ? " (--warm)" : "");
  std::printf("%-30s %10s %10s %12s\n", "step", "wall ms", "cpu ms", "page faults");
  for (const Phase& p : phases) {
    std::printf("%-30s %10.1f %10.1f %12ld\n", p.name.c_str(), p.wall_ms, p.cpu_ms, p.faults);
  }
  std::printf("%-30s %10.1f ns each (%d calls)\n", "later Load", load_ns, kLoads);
  std::printf("peak resident memory: %ld MB; data directory: %s\n", PeakRssMb(), target.c_str());
  return 0;
}
