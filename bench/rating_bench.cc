// rating_bench: times the rating list and the two statistics on a large in-memory dataset
// (20,000 users, 200,000 documents by default) and prints the figures.
//
//   rating_bench [users] [documents] [repetitions]
//
// Each line: wall-clock best and median, the median CPU time, and in brackets the number of
// rows (KiB of reply for the rendering line).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "httpapi/rating_reply.h"
#include "models/json.h"
#include "models/records.h"
#include "portfolio/rating.h"
#include "support/dataset.h"

namespace {

using namespace meritbook;
using Clock = std::chrono::steady_clock;

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Time runs `fn` `reps` times and prints the best and the median wall time, and the median
// CPU time of this thread (which a busy machine inflates less), in milliseconds.
void Time(const char* label, int reps, const std::function<size_t()>& fn) {
  std::vector<double> wall, cpu;
  size_t out = 0;
  for (int i = 0; i < reps; ++i) {
    const double c0 = ThreadCpuMs();
    const auto t0 = Clock::now();
    out = fn();
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    cpu.push_back(ThreadCpuMs() - c0);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("%-36s wall best %7.2f median %7.2f | cpu median %7.2f ms  (%zu)\n", label,
              wall.front(), wall[wall.size() / 2], cpu[cpu.size() / 2], out);
}

}  // namespace

int main(int argc, char** argv) {
  const int users = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int docs = argc > 2 ? std::atoi(argv[2]) : 200000;
  const int reps = argc > 3 ? std::atoi(argv[3]) : 15;
  if (users <= 0 || docs < 0 || reps <= 0) {
    std::fprintf(stderr, "usage: rating_bench [users] [documents] [repetitions]\n");
    return 2;
  }

  auto t0 = Clock::now();
  const models::DataStore d = test_support::GenerateRatingDataset(users, docs);
  std::printf("dataset: %d users, %d documents, %zu types (built in %.0f ms)\n", users, docs,
              d.UserDocTypes.get().size(),
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

  const portfolio::RatingFilter none;
  const portfolio::RatingFilter group = {{"sAType", "3"}, {"sDStart", "2022-01-01"}};
  const portfolio::RatingFilter student = {{"sFac", "8"}, {"sLvl", "1"}};

  // The floor: one plain pass over the documents, touching what every function reads.
  Time("scan of all documents (floor)", reps, [&] {
    size_t n = 0;
    for (const models::UserDoc& doc : d.UserDocs.get()) {
      n += doc.IsDeleted != 1 && doc.VyID.size() + doc.Date.size() + doc.Type > 0;
    }
    return n;
  });
  Time("FilterStudents, no filter", reps,
       [&] { return portfolio::FilterStudents(d, none).size(); });
  Time("FilterStudents, sAType + sDStart", reps,
       [&] { return portfolio::FilterStudents(d, group).size(); });
  Time("FilterStudents, sFac + sLvl", reps,
       [&] { return portfolio::FilterStudents(d, student).size(); });
  Time("FilterStudents + reply rendering", reps, [&] {
    std::string body = models::json::Render(httpapi::RatingJson(portfolio::FilterStudents(d, none)),
                                            models::json::kReply);
    return body.size() / 1024;  // KiB of reply
  });
  Time("StatsByFaculty, no filter", reps,
       [&] { return portfolio::StatsByFaculty(d, none).size(); });
  Time("StatsByGroup", reps, [&] { return portfolio::StatsByGroup(d).size(); });
  return 0;
}
