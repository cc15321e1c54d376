// events_bench: the audit trail at a university's size. Fills a store holding the
// 20,000-user dataset with a million events, then times a search's newest page, a page
// filtered by one user and a user's own history (median of 15 searches each), and document
// adds a second from 4 threads for a few seconds with and without recording their events.
//
//   events_bench <source dir> [events] [users] [seconds]
//
// Runs on the file store, then on PostgreSQL (a cluster of its own, started with
// scripts/test-postgres.sh from the source directory, fsync on) when that script can start
// one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "models/audit.h"
#include "models/codec.h"
#include "storage/postgres.h"
#include "storage/store.h"
#include "support/dataset.h"
#include "support/testutil.h"

namespace {

using namespace meritbook;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "events_bench: %s\n", why.c_str());
  std::exit(1);
}

// MedianMs runs `f` 15 times and gives the median time of one run.
double MedianMs(const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < 15; ++i) {
    const auto t0 = Clock::now();
    f();
    t.push_back(Ms(Clock::now() - t0));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void Fill(storage::Store& store, int64_t events, int users) {
  const int64_t kBatch = 10000;
  for (int64_t done = 0; done < events; done += kBatch) {
    models::AuditLog log({"-", "events_bench", ""});
    for (int64_t i = done; i < std::min(events, done + kBatch); ++i) {
      const std::string user = std::to_string(900000 + i % users);
      log.Add(i % 3 == 0 ? "document.edit" : "login", i % 3 == 0 ? "document" : "session",
              std::to_string(i), user,
              {{"name", std::string("old name"), 0, std::string("new name"), 0}});
    }
    if (auto s = store.Record(log); !s) Die("recording events: " + s.error().message);
  }
}

// AddsPerSecond: document adds a second from 4 threads for `seconds`, each with its event
// when `audited`.
double AddsPerSecond(storage::Store& store, int users, int seconds, bool audited) {
  std::atomic<int64_t> adds{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int64_t n = 0; !stop; ++n) {
        const std::string owner = std::to_string(900000 + (t * 7919 + n) % users);
        models::AuditLog log({owner, "student", "127.0.0.1"});
        auto s = store.Update(
            [&](models::DataStore& d) -> models::Status {
              models::UserDoc doc{d.NextDocID++, owner, "bench", "", "2025-01-15", 3, "b.pdf", 0};
              d.UserDocs.mut().push_back(doc);
              log.Record("document.add", "document", std::to_string(doc.ID), owner,
                         static_cast<const models::UserDoc*>(nullptr), &doc);
              return models::Ok();
            },
            audited ? &log : nullptr);
        if (!s) Die("add: " + s.error().message);
        ++adds;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  return static_cast<double>(adds) / seconds;
}

void Run(const char* name, storage::Store& store, int64_t events, int users, int seconds,
         const std::function<void()>& after_fill = nullptr) {
  const auto t0 = Clock::now();
  Fill(store, events, users);
  if (after_fill) after_fill();
  std::printf("%s: %lld events recorded in %.1f s\n", name, static_cast<long long>(events),
              Ms(Clock::now() - t0) / 1000);
  storage::EventFilter none, one_user, history;
  one_user.user = std::to_string(900000 + users / 2);
  history.owner = one_user.user;
  history.types = {"1", "3", "5"};
  auto page = [&](const storage::EventFilter& f) {
    return [&store, &f] {
      auto p = store.Events(f, 0, 50);
      if (!p || p->events.empty()) Die("search found nothing");
    };
  };
  std::printf("%s: newest page %.2f ms, one user's page %.2f ms, a history page %.2f ms\n", name,
              MedianMs(page(none)), MedianMs(page(one_user)), MedianMs(page(history)));
  // Rounds alternate, so neither side gains from the table growing or from when a
  // checkpoint falls; the medians are compared.
  std::vector<double> plain, audited;
  for (int round = 0; round < 5; ++round) {
    plain.push_back(AddsPerSecond(store, users, seconds, false));
    audited.push_back(AddsPerSecond(store, users, seconds, true));
  }
  std::sort(plain.begin(), plain.end());
  std::sort(audited.begin(), audited.end());
  std::printf(
      "%s: document adds %.1f/s without events, %.1f/s with (%.1f%%; median of 5 "
      "alternating rounds)\n",
      name, plain[2], audited[2], 100.0 * audited[2] / plain[2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: events_bench <source dir> [events] [users] [seconds]");
  const std::string source = argv[1];
  const int64_t events = argc > 2 ? std::atoll(argv[2]) : 1000000;
  const int users = argc > 3 ? std::atoi(argv[3]) : 20000;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 5;
  const std::string dataset =
      models::RenderDataFile(test_support::GenerateDataset(users, users * 10));

  test_support::TempDir dir;
  {
    std::filesystem::create_directories(dir / "data");
    test_support::WriteFile(dir / "data/data.json", dataset);
    storage::Store store(dir / "data");
    if (!store.Load()) Die("load");
    Run("file", store, events, users, seconds);
  }

  const std::string script = source + "/scripts/test-postgres.sh";
  const std::string pg = dir / "pg";
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all,
                               std::filesystem::perm_options::add);
  if (std::system(("TEST_PG_DURABLE=1 " + script + " start " + pg + " >/dev/null").c_str()) != 0) {
    std::printf("postgres: not measured (no cluster could be started)\n");
    return 0;
  }
  const std::string url = "host=" + pg + " user=postgres dbname=postgres";
  {
    // Seeded with the same dataset through a file store's read of it.
    storage::Store file(dir / "data");
    auto d = file.Load();
    if (!d) Die("load");
    storage::Store store(dir / "pgdata", storage::OpenPostgres({.url = url}));
    if (!store.Load()) Die("postgres load");
    if (auto s = store.Update([&](models::DataStore& w) -> models::Status {
          w = **d;
          return models::Ok();
        });
        !s) {
      Die("postgres seed: " + s.error().message);
    }
    // Statistics as the autovacuum daemon keeps them on a table that grew over months (it
    // analyzes a table once a tenth of it is new), not as just after a bulk load.
    Run("postgres", store, events, users, seconds, [&] {
      PGconn* c = PQconnectdb(url.c_str());
      PQclear(PQexec(c, "ANALYZE events"));
      // The fill's writes flushed now, so that their checkpoint falls outside the rounds.
      PQclear(PQexec(c, "CHECKPOINT"));
      PQfinish(c);
    });
  }
  (void)std::system((script + " stop " + pg + " >/dev/null").c_str());
  return 0;
}
