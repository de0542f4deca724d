#include "ovra/application/use_cases/receive_job.hpp"

#include <utility>

#include "ovra/application/control/events.hpp"
#include "ovra/runtime/log.hpp"

namespace ovra::application {

namespace {
constexpr std::string_view kTarget = "ovra_application::use_cases::receive_job";
}

void receive_job(const ReceiveJob& context, domain::Job job, JobSender& jobs) {
  auto received_at = context.clock->now_rfc3339();
  auto stored = context.queue->insert(job, std::move(received_at));
  if (!stored) {
    log::error(kTarget, "falha ao persistir na fila; processando mesmo assim",
               {{"job", job.id}, {"error", stored.error().to_string()}});
  } else if (!*stored) {
    log::info(kTarget, "trabalho repetido ignorado", {{"job", job.id}});
    return;
  } else {
    log::info(kTarget, "trabalho recebido",
              {{"job", job.id},
               {"printer", job.printer_system_name},
               {"format", domain::job_format_display(job.format)}});
    context.control->emit_event(events::kJobReceived, events::job_received(job));
  }
  // A closed channel means the worker has ended; the stored entry waits for the next replay.
  (void)jobs.try_send(std::move(job));
}

}  // namespace ovra::application
