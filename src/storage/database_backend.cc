// The Backend over a Database: the dataset shared by several instances (database.h).

#include <memory>
#include <optional>
#include <utility>

#include "portfolio/seed.h"
#include "storage/backend.h"
#include "storage/utf8_repair.h"

namespace meritbook::storage {

using models::DataStore;
using models::Fail;
using models::Ok;
using models::Result;
using models::Status;

namespace {

class DatabaseBackend : public Backend {
 public:
  explicit DatabaseBackend(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  // A database holds no directory of its own.
  Status Claim() override { return Ok(); }

  bool Shared() const override { return true; }

  // Open reads the database whole; a database never written gets the demo dataset first,
  // as a missing data file does.
  Result<Opened> Open(Purpose) override {
    auto loaded = db_->LoadAll();
    if (!loaded) return Fail(loaded.error());
    if (loaded->version == 0) {
      auto seeded = db_->Replace(portfolio::SeedData(), 0);
      if (!seeded) return Fail(seeded.error());
      loaded = db_->LoadAll();
      if (!loaded) return Fail(loaded.error());
    }
    return Opened{std::move(loaded->data), loaded->version, true};
  }

  // Complete makes present the collections that a read of data.json always gives.
  void Complete(DataStore& d) const override {
    if (!d.Users.present()) d.Users = models::UserMap{};
    if (!d.Sessions.present()) d.Sessions = models::SessionMap{};
    if (!d.Ext.present()) d.Ext = std::vector<models::ExtRow>{};
  }

  Result<int64_t> CatchUp(DataStore& d, int64_t version) override {
    return db_->CatchUp(d, version);
  }

  bool SkipsUnchanged() override { return true; }

  // Commit repairs the texts before it writes them: the database keeps valid UTF-8 alone,
  // as data.json reads back.
  Result<int64_t> Commit(const DataStore& base, DataStore* work, int64_t version,
                         const Rebase& rebase, std::vector<models::Event>& events) override {
    if (work != nullptr) RepairChangedTexts(*work, base);
    bool writes = true;
    auto repaired = [&](const DataStore& current) -> const DataStore* {
      DataStore* d = rebase(current);
      writes = d != nullptr;
      if (d != nullptr) RepairChangedTexts(*d, current);
      return d;
    };
    SaveMeter meter;
    auto committed = db_->Commit(base, work, version, repaired, events);
    if (!committed) return committed;
    if (writes) {
      meter.Succeeded();
    } else {
      meter.NotASave();
    }
    return committed;
  }

  std::optional<int64_t> Install(const DataStore& demo, bool, InstallReport& report) override {
    auto written = db_->Replace(demo);
    if (!written) {
      report.error = written.error();
      return std::nullopt;
    }
    report.steps.push_back("database initialized with the demo dataset");
    return **written;
  }

  Status AddEvents(std::vector<models::Event>& events) override { return db_->AddEvents(events); }

  Result<EventPage> Events(const EventFilter& f, int64_t start, int64_t count) override {
    return db_->Events(f, start, count);
  }

  Result<size_t> TrimEvents(int64_t before_ms) override { return db_->TrimEvents(before_ms); }

  models::StorageDiag Diag() override { return db_->Diag(); }

  void Watch(std::function<void()> changed) override { db_->Watch(std::move(changed)); }
  void Unwatch() override { db_->Unwatch(); }

 private:
  std::shared_ptr<Database> db_;
};

}  // namespace

std::unique_ptr<Backend> NewDatabaseBackend(std::shared_ptr<Database> db) {
  return std::make_unique<DatabaseBackend>(std::move(db));
}

}  // namespace meritbook::storage
