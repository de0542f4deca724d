#include "ovra/application/use_cases/receive_job.hpp"

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ovra/application/control/events.hpp"
#include "ovra/application/ports/history_store.hpp"
#include "ovra/application/ports/queue_store.hpp"
#include "ovra/application/use_cases/require.hpp"
#include "ovra/runtime/log.hpp"

namespace ovra::application {

namespace {

constexpr std::string_view kTarget = "ovra_application::use_cases::receive_job";

using Stored = Inserted;

// The insert again, on the queue's own lane, for a job whose id was taken a moment ago.
boost::asio::awaitable<Stored> taken_again(std::shared_ptr<QueueDisk> queue, domain::Job job,
                                           std::string received_at) {
  auto op = queue->run(
      [job = std::move(job), received_at = std::move(received_at)](QueueStore& store) -> Stored {
        // The entry may have gone since (its report proven): then the job is new.
        auto inserted = store.insert(job, received_at);
        if (!inserted || *inserted) return inserted;
        // A failed job still waiting for its report's proof is offered again: taken as new, like
        // one whose entry had already gone.
        auto held = store.get(job.id);
        if (!held) return std::unexpected(held.error());
        if (!*held || !(*held)->outcome ||
            !std::holds_alternative<domain::OutcomeFailed>(*(*held)->outcome)) {
          return std::optional<domain::QueuedJob>{};
        }
        domain::QueuedJob fresh{job, 0, received_at, std::nullopt};
        if (auto saved = store.save(fresh); !saved) return std::unexpected(saved.error());
        return std::optional(std::move(fresh));
      });
  co_return co_await std::move(op);
}

}  // namespace

ReceiveJob::ReceiveJob(std::shared_ptr<QueueDisk> queue, std::shared_ptr<HistoryDisk> history,
                       std::shared_ptr<Control> control, std::shared_ptr<Clock> clock,
                       JobSender jobs)
    : queue_(require(std::move(queue), "ReceiveJob: queue")),
      history_(require(std::move(history), "ReceiveJob: history")),
      control_(require(std::move(control), "ReceiveJob: control")),
      clock_(require(std::move(clock), "ReceiveJob: clock")),
      jobs_(std::move(jobs)) {}

boost::asio::awaitable<std::vector<bool>> ReceiveJob::receive_jobs(std::vector<domain::Job> jobs) {
  io_thread_.check();
  // Only a job the agent surely keeps is acknowledged: the service counts an acknowledged job as
  // delivered and never offers it again, so one kept only in memory would be lost with the
  // process.
  std::vector<bool> acknowledge(jobs.size(), false);
  // A printed job has left the queue once its report was delivered; only the history still
  // knows it. The service offers it again when the agent died before acknowledging it, and it
  // must not print twice. A failed or canceled job is taken as new, as before. When the history
  // cannot say, the job is taken as new too, unless the worker already has it from memory.
  // Once the history has been read, the check is answered from memory; only a history that
  // could never be read gets here.
  std::vector<std::size_t> fresh;
  std::vector<NewEntry> entries;
  // A later copy of an id in the batch is a repeat of its first: the service's acknowledgement
  // names the id, so the copy shares the first's, and only the first can reach the worker.
  std::map<std::string, std::size_t, std::less<>> first_of;
  std::vector<std::pair<std::size_t, std::size_t>> copies;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const domain::Job& job = jobs[i];
    if (auto [first, added] = first_of.try_emplace(job.id, i); !added) {
      log::info(kTarget, "trabalho repetido ignorado", {{"job", job.id}});
      copies.emplace_back(i, first->second);
      continue;
    }
    auto check = history_->run([id = job.id](HistoryStore& store) { return store.printed(id); });
    auto printed = co_await std::move(check);
    if (!printed) {
      if (unstored_.contains(job.id)) {
        // Stored now, it could outlive a print that already happened: it waits for the next
        // offer.
        log::warn(kTarget, "histórico ilegível; trabalho repetido em processamento não confirmado",
                  {{"job", job.id}, {"error", printed.error().to_string()}});
        continue;
      }
      log::warn(kTarget, "histórico ilegível; trabalho aceito sem saber se já foi impresso",
                {{"job", job.id}, {"error", printed.error().to_string()}});
    } else if (*printed) {
      log::info(kTarget, "trabalho já impresso ignorado", {{"job", job.id}});
      unstored_.erase(job.id);
      acknowledge[i] = true;
      continue;
    }
    fresh.push_back(i);
    entries.push_back(NewEntry{job, clock_->now_rfc3339()});
  }
  if (!fresh.empty()) {
    auto inserting = queue_->insert_all(entries);
    auto inserted = co_await std::move(inserting);
    for (std::size_t k = 0; k < fresh.size(); ++k) {
      auto take = take_in(jobs[fresh[k]], std::move(inserted.results[k]), inserted.flush_error,
                          std::move(entries[k].received_at));
      acknowledge[fresh[k]] = co_await std::move(take);
    }
  }
  for (const auto& [copy, first] : copies) acknowledge[copy] = acknowledge[first];
  co_return acknowledge;
}

boost::asio::awaitable<bool> ReceiveJob::take_in(domain::Job& job, Inserted stored,
                                                 const std::optional<domain::IoError>& flush_error,
                                                 std::string received_at) {
  // Handed to the worker earlier in this pass while no entry could be written: the worker has
  // it, and a second copy would print it twice.
  const bool in_worker = unstored_.contains(job.id);
  bool placed = false;
  bool durable = false;
  if (stored && !*stored) {
    // Held already, maybe by an entry whose folder flush failed: durable once the folder is.
    durable = !flush_error;
    // What it holds is looked at in order with the other calls: the report cleanup looks up and
    // removes an entry in one call, and must not fall in between.
    auto again = taken_again(queue_, job, std::move(received_at));
    stored = co_await std::move(again);
  } else if (stored) {
    placed = true;
    durable = !flush_error;
    // In the queue, but not yet surely on disk: worked on all the same, and not acknowledged.
    if (flush_error) stored = std::unexpected(*flush_error);
  }
  if (!stored) {
    if (in_worker) {
      log::warn(kTarget, "falha ao persistir na fila; trabalho repetido já em processamento",
                {{"job", job.id}, {"error", stored.error().to_string()}});
      co_return false;
    }
    log::error(kTarget, "falha ao persistir na fila; processando mesmo assim",
               {{"job", job.id}, {"error", stored.error().to_string()}});
    if (!placed) unstored_.insert(job.id);
  } else if (!*stored) {
    log::info(kTarget, "trabalho repetido ignorado", {{"job", job.id}});
    if (durable) unstored_.erase(job.id);
    co_return durable;
  } else if (in_worker && placed) {
    // No entry held it, so the worker may be done with it already (a failure whose report went
    // out and took its entry along): it gets the job again, and a copy still in the worker's
    // hands finds this entry with its outcome saved.
    log::info(kTarget, "trabalho em processamento gravado na fila", {{"job", job.id}});
    unstored_.erase(job.id);
  } else {
    unstored_.erase(job.id);
    log::info(kTarget, "trabalho recebido",
              {{"job", job.id},
               {"printer", job.printer_system_name},
               {"format", domain::job_format_display(job.format)}});
    control_->emit_event(events::kJobReceived, events::job_received(job));
  }
  // A closed channel means the worker has ended; the stored entry waits for the next replay.
  (void)jobs_.try_send(std::move(job));
  co_return stored.has_value() && durable;
}

}  // namespace ovra::application
