// ovra-history-bench: the cost of the "already printed" check and of an append on a full history
// (600 entries), the way the agent did it before (the whole file read for each) beside the
// way it does it now (kept in memory, the file read once); then the removal of delivered jobs'
// queue entries without and with the printed record made durable first (one flush per batch).
// Prints two tables; not a test.
//
//   ovra-history-bench [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ovra/infrastructure/history/file_history_store.hpp"
#include "ovra/infrastructure/platform/private_file.hpp"
#include "ovra/infrastructure/queue/file_queue_store.hpp"
#include "printer_peers.hpp"

namespace {

using namespace ovra;
using Clock = std::chrono::steady_clock;

domain::HistoryEntry entry(const std::string& id) {
  domain::HistoryEntry e;
  e.job_id = id;
  e.title = "Etiqueta de expedição";
  e.printer = "Zebra ZD220";
  e.format = domain::JobFormat::Zpl;
  e.copies = 1;
  e.outcome = domain::HistoryOutcome::Done;
  e.attempts = 1;
  e.received_at = "2024-05-01T10:00:00Z";
  e.finished_at = "2024-05-01T10:00:05Z";
  return e;
}

std::string job_id(std::size_t i) { return "job-" + std::to_string(100000 + i); }

// Microseconds per call of `op`, over `rounds` calls.
template <typename Op>
double micros_per_call(int rounds, Op op) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) op(i);
  const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
  return spent.count() / rounds;
}

void fail(const char* what) {
  std::fprintf(stderr, "ovra-history-bench: %s\n", what);
  std::exit(1);
}

// Microseconds per job to remove `batches` batches of `batch` delivered jobs' entries, each job's
// printed line appended (unflushed) beforehand, as the agent does; with `durable`, the record is
// flushed once per batch before its removals.
double removal_micros(const std::filesystem::path& data, std::size_t batch, int batches,
                      bool durable) {
  infrastructure::FileHistoryStore history(data / "history.jsonl");
  infrastructure::FileQueueStore queue(data / "queue");
  std::chrono::duration<double, std::micro> spent{};
  std::size_t next = 0;
  for (int b = 0; b < batches; ++b) {
    std::vector<std::string> ids;
    std::vector<application::NewEntry> entries;
    for (std::size_t i = 0; i < batch; ++i) {
      ids.push_back((durable ? "d" : "n") + std::to_string(next++));
      domain::Job job;
      job.id = ids.back();
      job.printer_system_name = "Zebra ZD220";
      job.content_url = "http://127.0.0.1/" + job.id;
      entries.push_back({std::move(job), "2024-05-01T10:00:00Z"});
    }
    if (queue.insert_all(entries).flush_error) fail("insert failed");
    for (const auto& id : ids) {
      if (!history.append(entry(id))) fail("append failed");
    }
    const auto start = Clock::now();
    if (durable && !history.sync_printed()) fail("flush failed");
    for (const auto& id : ids) {
      if (!queue.remove(id)) fail("remove failed");
    }
    spent += Clock::now() - start;
  }
  return spent.count() / static_cast<double>(batch * static_cast<std::size_t>(batches));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  infrastructure::testing::TempDir dir;
  const auto path = dir.path() / "history.jsonl";
  {
    infrastructure::FileHistoryStore seed(path);
    for (std::size_t i = 0; i < infrastructure::kHistoryTrimAbove; ++i) {
      if (!seed.append(entry(job_id(i)))) fail("seeding failed");
    }
  }

  // Before: every check read the whole file and looked for the job's newest line.
  const double check_before = micros_per_call(rounds, [&](int i) {
    auto all = infrastructure::read_history(path);
    if (!all) fail("read failed");
    const std::string id = job_id(static_cast<std::size_t>(i) % 700);
    volatile bool found =
        std::any_of(all->rbegin(), all->rend(), [&](const auto& e) { return e.job_id == id; });
    (void)found;
  });
  infrastructure::FileHistoryStore store(path);
  if (!store.printed(job_id(0))) fail("first read failed");
  const double check_after = micros_per_call(rounds, [&](int i) {
    auto printed = store.printed(job_id(static_cast<std::size_t>(i) % 700));
    if (!printed) fail("check failed");
  });

  // Before: every append read the whole file back to decide on trimming, and trimmed. Both start
  // from the same full history, so each pays for the trimmings that fall in its rounds.
  const auto copy = dir.path() / "copy.jsonl";
  std::filesystem::copy_file(path, copy);
  const double append_before = micros_per_call(rounds, [&](int i) {
    const auto line = domain::history_entry_line(entry("b" + std::to_string(i))) + "\n";
    std::FILE* f = std::fopen(copy.c_str(), "a");
    if (f == nullptr) fail("open failed");
    std::fputs(line.c_str(), f);
    std::fclose(f);
    auto all = infrastructure::read_history(copy);
    if (!all) fail("read failed");
    if (all->size() > infrastructure::kHistoryTrimAbove) {
      std::string text;
      for (auto it = all->end() - infrastructure::kHistoryKeep; it != all->end(); ++it) {
        text += domain::history_entry_line(*it) + "\n";
      }
      if (!infrastructure::write_private_atomic(copy, text)) fail("trim failed");
    }
  });
  const double append_after = micros_per_call(rounds, [&](int i) {
    if (!store.append(entry("a" + std::to_string(i)))) fail("append failed");
  });

  std::printf("history of %zu entries, %d rounds        before (µs)   now (µs)   ratio\n",
              infrastructure::kHistoryTrimAbove, rounds);
  std::printf("\"already printed\" check per job        %10.1f %10.2f %7.0fx\n", check_before,
              check_after, check_before / check_after);
  std::printf("append per finished job                %10.1f %10.2f %7.1fx\n", append_before,
              append_after, append_before / append_after);

  // The removals of one pong's reports share the flush; one report at a time pays it whole.
  const int batches = std::max(20, rounds / 20);
  std::printf(
      "\nremoval of a delivered job's queue entry, %d batches   without flush (µs)   "
      "printed record flushed first (µs)   flush per batch (µs)\n",
      batches);
  for (const std::size_t batch : {std::size_t{1}, std::size_t{8}, std::size_t{64}}) {
    const auto data = dir.path() / ("removals-" + std::to_string(batch));
    std::filesystem::create_directories(data / "queue");
    const double without = removal_micros(data, batch, batches, false);
    const double with = removal_micros(data, batch, batches, true);
    std::printf("batch of %-3zu jobs, per job                %18.1f %35.1f %22.0f\n", batch,
                without, with, (with - without) * static_cast<double>(batch));
  }
  return 0;
}
