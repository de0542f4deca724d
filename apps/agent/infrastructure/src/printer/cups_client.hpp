// Owning handles and the connection and request helpers of every CUPS client here: the agent's
// listing and sinks and the outside PDF program. Every request goes over a connection made here,
// so it keeps the caller's limits (libcups's own lookups wait up to 60 s on a frozen spooler).
#pragma once

#include <cups/cups.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ovra/domain/os_error.hpp"
#include "ovra/domain/utf8.hpp"
#include "platform/unique_fd.hpp"

namespace ovra::infrastructure::printer::cups {

struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
struct IppDelete {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using HttpPtr = std::unique_ptr<http_t, HttpClose>;
using IppPtr = std::unique_ptr<ipp_t, IppDelete>;

struct Limits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds io{30000};  // each wait for the spooler
};

// Ends a wait that lasted the connection's time-out instead of waiting again.
inline int give_up(http_t*, void*) { return 0; }

// A connection to the configured spooler, or the errno of the failure.
struct Connection {
  HttpPtr http;
  int error = 0;
};

// Why the spooler cannot be reached: libcups reports only "host is down" once every address
// failed, so one address is tried again here for the system's own reason.
inline int connect_failure(int reported, std::chrono::milliseconds wait) {
  if (reported != EHOSTDOWN) return reported;
  char port[16];
  std::snprintf(port, sizeof port, "%d", ippPort());
  http_addrlist_t* list = httpAddrGetList(cupsServer(), AF_UNSPEC, port);
  if (list == nullptr) return reported;
  const http_addr_t& addr = list->addr;
  const socklen_t length = static_cast<socklen_t>(httpAddrLength(&addr));
  detail::UniqueFd fd(::socket(httpAddrFamily(const_cast<http_addr_t*>(&addr)),
                               SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int err = reported;
  if (fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      socklen_t size = sizeof err;
      err = ::poll(&p, 1, static_cast<int>(wait.count())) == 1 &&
                    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &size) == 0 && err != 0
                ? err
                : reported;
    }
  }
  httpAddrFreeList(list);
  return err;
}

inline Connection connect(const Limits& limits) {
  errno = 0;
  // Made unconnected and connected here: httpConnect2's own failure path loses the errno.
  HttpPtr http(
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 0, nullptr));
  if (!http) return {nullptr, errno != 0 ? errno : EHOSTUNREACH};
  int cancel = 0;
  if (httpReconnect2(http.get(), static_cast<int>(limits.connect.count()), &cancel) != 0) {
    const int err = httpError(http.get());
    return {nullptr, connect_failure(err != 0 ? err : ECONNREFUSED,
                                     std::min(limits.connect, std::chrono::milliseconds(500)))};
  }
  httpSetTimeout(http.get(), static_cast<double>(limits.io.count()) / 1000.0, give_up, nullptr);
  return {std::move(http), 0};
}

// The spooler's name for a queue and the resource its requests go to.
inline std::string printer_uri(const std::string& queue) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", queue.c_str());
  return uri;
}
inline std::string printer_resource(const std::string& queue) { return "/printers/" + queue; }

// A job request on a queue: printer-uri, requesting-user-name and, when given, job-id.
inline ipp_t* job_request(ipp_op_t op, const std::string& queue, int job_id = 0) {
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               printer_uri(queue).c_str());
  if (job_id > 0) ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

// Outcome of one request: the answer when the spooler accepted it, else the socket's errno or
// the spooler's status text.
struct Answer {
  IppPtr response;
  int error = 0;     // errno of a lost answer
  std::string text;  // the spooler's refusal, when it answered with one
  bool ok() const { return response != nullptr && error == 0 && text.empty(); }
};

// What came back for a request on `http`: `response` as libcups returned it.
inline Answer classify(http_t* http, ipp_t* response) {
  Answer out;
  out.response.reset(response);
  const int err = httpError(http);
  if (!out.response) {
    if (err != 0) {
      out.error = err;
    } else if (cupsLastError() > IPP_STATUS_OK_CONFLICTING &&
               cupsLastError() != IPP_STATUS_ERROR_SERVICE_UNAVAILABLE &&
               cupsLastError() != IPP_STATUS_ERROR_INTERNAL) {
      out.text = cupsLastErrorString();
    } else {
      out.error = ECONNRESET;  // the connection just ended
    }
  } else if (ippGetStatusCode(out.response.get()) > IPP_STATUS_OK_CONFLICTING) {
    out.text = cupsLastErrorString();
  }
  return out;
}

// Reads the answer of a request whose document was sent on `http`.
inline Answer read_answer(http_t* http, const std::string& resource) {
  return classify(http, cupsGetResponse(http, resource.c_str()));
}

// Sends `request` (consumed) on `http` and reads its answer.
inline Answer request(http_t* http, ipp_t* request, const std::string& resource) {
  return classify(http, cupsDoRequest(http, request, resource.c_str()));
}

// The job attribute that carries the agent's job id: the spooler keeps it with the job, so a
// later attempt (also of a restarted agent) finds what an earlier one left behind.
inline constexpr const char* kJobTagAttribute = "ovra-job-id";
// The name every job of the agent and its PDF program carries.
inline constexpr const char* kJobName = "Ovra";

// The tag a job of the agent carries: its job id when the spooler takes that as a name (UTF-8,
// no control characters, at most 255 bytes), else "~" and the SHA-256 of the id in hex, so that an
// odd id still gets a job and every attempt of it the same tag. A tag is its own tag.
// The SHA-256 of `bytes` in lower-case hex.
inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

inline std::string job_tag(const std::string& job_id) {
  const bool plain = job_id.size() <= 255 && domain::utf8::is_valid(job_id) &&
                     std::none_of(job_id.begin(), job_id.end(), [](char c) {
                       const auto byte = static_cast<unsigned char>(c);
                       return byte < 0x20 || byte == 0x7f;
                     });
  return plain ? job_id : "~" + sha256_hex(job_id);
}

// What the spooler told of one job: the attributes of one job group.
struct JobFacts {
  int id = 0;
  std::optional<ipp_jstate_t> state;  // none when missing, not an enum or no state we know
  std::optional<int> unknown_state;   // the value of a job-state enum we do not know
  std::optional<std::string> tag;
  bool hold_indefinite = false;  // job-hold-until, as create_job sets it
  bool hold_specified = false;   // job-state-reasons job-hold-until-specified
  bool never_started = false;    // time-at-processing has no value
  std::string name;              // job-name
  // Held by our own Create-Job and never started; a hold of anyone else may come after a part
  // of the document printed.
  bool held_by_us() const {
    return state == IPP_JSTATE_HELD && (hold_indefinite || hold_specified) && never_started;
  }
};

inline const char* const kJobFactAttributes[] = {
    "job-id",   "job-state",     "job-hold-until", "job-state-reasons", "time-at-processing",
    "job-name", kJobTagAttribute};

inline void ask_job_facts(ipp_t* request) {
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kJobFactAttributes)), nullptr, kJobFactAttributes);
}

// The job groups of `response`, in order.
inline std::vector<JobFacts> job_facts(ipp_t* response) {
  std::vector<JobFacts> out;
  bool open = false;
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr != nullptr;
       attr = ippNextAttribute(response)) {
    const char* name = ippGetName(attr);
    if (name == nullptr || ippGetGroupTag(attr) != IPP_TAG_JOB) {  // separator or other group
      open = false;
      continue;
    }
    if (!open) out.emplace_back();
    open = true;
    JobFacts& job = out.back();
    const std::string_view n(name);
    const ipp_tag_t tag = ippGetValueTag(attr);
    if (n == "job-id" && tag == IPP_TAG_INTEGER) {
      job.id = ippGetInteger(attr, 0);
    } else if (n == "job-state" && tag == IPP_TAG_ENUM) {
      // Any other value is no state of the enum (a newer spooler, or a broken answer): the job's
      // fate is unknown, never guessed from it.
      const int value = ippGetInteger(attr, 0);
      if (value >= IPP_JSTATE_PENDING && value <= IPP_JSTATE_COMPLETED) {
        job.state = static_cast<ipp_jstate_t>(value);
      } else {
        job.unknown_state = value;
      }
    } else if (n == "job-hold-until" && (tag == IPP_TAG_KEYWORD || tag == IPP_TAG_NAME)) {
      const char* value = ippGetString(attr, 0, nullptr);
      job.hold_indefinite = value != nullptr && std::string_view(value) == "indefinite";
    } else if (n == "job-state-reasons" && tag == IPP_TAG_KEYWORD) {
      for (int i = 0; i < ippGetCount(attr); ++i) {
        const char* value = ippGetString(attr, i, nullptr);
        if (value != nullptr && std::string_view(value) == "job-hold-until-specified") {
          job.hold_specified = true;
        }
      }
    } else if (n == "time-at-processing") {
      job.never_started = tag == IPP_TAG_NOVALUE;
    } else if (n == "job-name" && tag == IPP_TAG_NAME) {
      const char* value = ippGetString(attr, 0, nullptr);
      if (value != nullptr) job.name = value;
    } else if (n == kJobTagAttribute) {
      const char* value = ippGetString(attr, 0, nullptr);
      if (value != nullptr) job.tag = value;
    }
  }
  return out;
}

// Why a job's state is not known: "job-state ausente", or the value no state has.
inline std::string missing_state_text(const JobFacts& job) {
  if (!job.unknown_state) return "job-state ausente";
  return "job-state desconhecido (" + std::to_string(*job.unknown_state) + ")";
}

// The job's state on the spooler (IPP_JSTATE_*), or the errno / text of why it is not known.
struct JobState {
  std::optional<ipp_jstate_t> state;
  int error = 0;
  std::string text;
  bool gone = false;        // the spooler no longer knows the job (e.g. it restarted)
  bool held_by_us = false;  // see JobFacts
  bool never_started = false;
};

inline JobState job_state(http_t* http, const std::string& queue, int job_id) {
  ipp_t* req = job_request(IPP_OP_GET_JOB_ATTRIBUTES, queue, job_id);
  ask_job_facts(req);
  Answer answer = request(http, req, "/jobs/");
  if (answer.response && ippGetStatusCode(answer.response.get()) == IPP_STATUS_ERROR_NOT_FOUND) {
    return {std::nullopt, 0, std::move(answer.text), true};
  }
  if (!answer.ok()) return {std::nullopt, answer.error, std::move(answer.text)};
  const std::vector<JobFacts> facts = job_facts(answer.response.get());
  if (facts.empty()) return {std::nullopt, 0, "job-state ausente"};
  if (!facts.front().state) return {std::nullopt, 0, missing_state_text(facts.front())};
  const JobFacts& job = facts.front();
  return {job.state, 0, {}, false, job.held_by_us(), job.never_started};
}

inline Answer cancel_job(http_t* http, const std::string& queue, int job_id) {
  return request(http, job_request(IPP_OP_CANCEL_JOB, queue, job_id), printer_resource(queue));
}

inline Answer release_job(http_t* http, const std::string& queue, int job_id) {
  return request(http, job_request(IPP_OP_RELEASE_JOB, queue, job_id), printer_resource(queue));
}

// Creates a job on `queue` (copies 0: the queue's default), held until Release-Job: the scheduler
// never starts a job whose document may be incomplete or whose sender may still cancel it. The
// job id is in the answer. `tag`, when given, is the agent's job id.
inline Answer create_job(http_t* http, const std::string& queue, int copies = 0,
                         const std::string& tag = {}) {
  ipp_t* create = job_request(IPP_OP_CREATE_JOB, queue);
  ippAddString(create, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, kJobName);
  ippAddString(create, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, "indefinite");
  if (copies > 0) ippAddInteger(create, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", copies);
  if (!tag.empty()) {
    ippAddString(create, IPP_TAG_JOB, IPP_TAG_NAME, kJobTagAttribute, nullptr, tag.c_str());
  }
  return request(http, create, printer_resource(queue));
}

inline int job_id_of(const Answer& created) {
  ipp_attribute_t* id = ippFindAttribute(created.response.get(), "job-id", IPP_TAG_INTEGER);
  return id != nullptr ? ippGetInteger(id, 0) : 0;
}

struct TaggedJob {
  int id = 0;
  ipp_jstate_t state = IPP_JSTATE_PENDING;
  bool held_by_us = false;  // see JobFacts
  bool never_started = false;
};

struct TaggedJobs {
  std::vector<TaggedJob> jobs;
  int error = 0;     // errno of a lost answer
  std::string text;  // the spooler's refusal, or why the answer cannot be trusted
  bool ok() const { return error == 0 && text.empty(); }
};

// The spooler answers Get-Jobs with at most this many jobs, whatever `limit` asks for.
inline constexpr int kJobsPerPage = 500;

// Where a listing of our jobs on a queue stands. Pages go by job id: the spooler counts a
// "first-index" over every queue's and user's jobs while `limit` counts only ours, and jobs
// purged between two pages would shift it.
struct JobCursor {
  int first_id = 1;
  int last_seen = 0;  // highest job id listed so far
  bool done = false;
};

// The next page of our jobs on `queue`, finished ones included, oldest first: the jobs whose id
// is above those of the earlier pages. A job listed again is dropped.
// An empty `queue` lists every queue.
inline Answer next_jobs_page(http_t* http, const std::string& queue, JobCursor& cursor,
                             std::vector<JobFacts>& page, int page_size = kJobsPerPage) {
  page.clear();
  ipp_t* req = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               queue.empty() ? "ipp://localhost/" : printer_uri(queue).c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  ippAddBoolean(req, IPP_TAG_OPERATION, "my-jobs", 1);
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "first-job-id", cursor.first_id);
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", page_size);
  ask_job_facts(req);
  Answer answer = request(http, req, queue.empty() ? "/" : printer_resource(queue));
  if (!answer.ok()) {
    cursor.done = true;
    return answer;
  }
  std::vector<JobFacts> listed = job_facts(answer.response.get());
  const int before = cursor.last_seen;
  for (JobFacts& job : listed) {
    if (job.id > 0 && job.id <= before) continue;  // listed by an earlier page
    cursor.last_seen = std::max(cursor.last_seen, job.id);
    page.push_back(std::move(job));
  }
  // A short page is the last; so is a full one that brought nothing new, or it would repeat.
  cursor.done = std::cmp_less(listed.size(), page_size) || cursor.last_seen == before;
  cursor.first_id = cursor.last_seen + 1;
  return answer;
}

// Every job of `queue` the spooler still knows, finished ones included, that carries `tag`. The
// list is read a page at a time, oldest first, so the newest jobs of a long history are seen too.
inline TaggedJobs tagged_jobs(http_t* http, const std::string& queue, const std::string& tag,
                              int page_size = kJobsPerPage) {
  TaggedJobs out;
  std::vector<JobFacts> page;
  for (JobCursor cursor; !cursor.done;) {
    Answer answer = next_jobs_page(http, queue, cursor, page, page_size);
    if (answer.response && ippGetStatusCode(answer.response.get()) == IPP_STATUS_ERROR_NOT_FOUND) {
      return {};  // no such queue: nothing of ours waits there
    }
    if (!answer.ok()) return {{}, answer.error, std::move(answer.text)};
    for (const JobFacts& job : page) {
      if (job.tag != tag) continue;
      // A job of ours that cannot be named or in no known state may have printed: nothing can
      // be decided from this list.
      if (job.id <= 0) return {{}, 0, "job-id ausente num trabalho de " + queue};
      if (!job.state) {
        return {{}, 0, missing_state_text(job) + " no trabalho " + std::to_string(job.id)};
      }
      out.jobs.push_back({job.id, *job.state, job.held_by_us(), job.never_started});
    }
  }
  return out;
}

// Starts the one document of a job; its data follows with cupsWriteRequestData and the answer
// with read_answer. False when the spooler is not waiting for the data.
inline bool start_document(http_t* http, const std::string& queue, int job_id, const char* format) {
  IppPtr send(job_request(IPP_OP_SEND_DOCUMENT, queue, job_id));
  ippAddString(send.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "document-name", nullptr, "Ovra");
  ippAddString(send.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format);
  ippAddBoolean(send.get(), IPP_TAG_OPERATION, "last-document", 1);
  return cupsSendRequest(http, send.get(), printer_resource(queue).c_str(), CUPS_LENGTH_VARIABLE) ==
         HTTP_STATUS_CONTINUE;
}

// What became of a spooler job: Printed (released to the scheduler: it prints, or printed,
// without us), NotPrinted (it never will), Stalled (held or stopped after it started: it did
// not complete and may have printed in part, so it is neither sent again
// nor taken as printed), or Unknown.
enum class Settled { Printed, NotPrinted, Stalled, Unknown };

struct Settlement {
  Settled outcome = Settled::Unknown;
  int error = 0;                         // why it is unknown: a socket's errno...
  std::string text;                      // ...or the spooler's text
  ipp_jstate_t state = IPP_JSTATE_HELD;  // for Stalled, the job's state
};

// Whether a job in `state` was released to the scheduler and goes, or went, its normal way.
inline bool released(ipp_jstate_t state) {
  switch (state) {
    case IPP_JSTATE_PENDING:
    case IPP_JSTATE_PROCESSING:
    case IPP_JSTATE_COMPLETED:
      return true;
    case IPP_JSTATE_HELD:
    case IPP_JSTATE_STOPPED:
    case IPP_JSTATE_CANCELED:
    case IPP_JSTATE_ABORTED:
      break;
  }
  return false;
}

// Whether a job waits, held or stopped, for someone to let it go on.
inline bool waiting(ipp_jstate_t state) {
  return state == IPP_JSTATE_HELD || state == IPP_JSTATE_STOPPED;
}

// Whether the spooler stopped a job on its way once it had started: it may have printed in part.
// One held or stopped before it ever started (our own hold, or anyone's) printed nothing, and is
// cancelled and sent again instead. A job that does not say it never started may have.
inline bool stalled(ipp_jstate_t state, bool never_started) {
  return waiting(state) && !never_started;
}

// The text of a stalled job, for the attempt's error: held or stopped on its way, or, in any
// other state, started by the scheduler before our Cancel-Job reached it.
inline std::string stalled_text(const std::string& queue, int job_id, ipp_jstate_t state) {
  const std::string job = "trabalho " + std::to_string(job_id) + " de " + queue;
  if (waiting(state)) {
    return job + " não terminou no spooler (" +
           (state == IPP_JSTATE_STOPPED ? "parado" : "retido") + ")";
  }
  const char* name = state == IPP_JSTATE_PENDING      ? "pendente"
                     : state == IPP_JSTATE_PROCESSING ? "em impressão"
                     : state == IPP_JSTATE_COMPLETED  ? "concluído"
                     : state == IPP_JSTATE_ABORTED    ? "abortado"
                                                      : "cancelado";
  return job + " começou antes de ser cancelado (" + name + ")";
}

// The last line the PDF program writes for a stalled job, read back by the agent: a plain exit
// status could come from any program at the configured path.
inline constexpr std::pair<ipp_jstate_t, std::string_view> kStalledStates[] = {
    {IPP_JSTATE_PENDING, "pending"},       {IPP_JSTATE_HELD, "held"},
    {IPP_JSTATE_PROCESSING, "processing"}, {IPP_JSTATE_STOPPED, "stopped"},
    {IPP_JSTATE_CANCELED, "canceled"},     {IPP_JSTATE_ABORTED, "aborted"},
    {IPP_JSTATE_COMPLETED, "completed"},
};

inline std::string stalled_line(int job_id, ipp_jstate_t state) {
  std::string_view name = "held";
  for (const auto& [known, text] : kStalledStates) {
    if (known == state) name = text;
  }
  return "spooler-job=" + std::to_string(job_id) + " state=" + std::string(name);
}

struct StalledLine {
  int job = 0;
  ipp_jstate_t state = IPP_JSTATE_HELD;
};

// The last line of a program's output, without its line end.
inline std::string_view last_line(std::string_view output) {
  while (output.ends_with('\n')) output.remove_suffix(1);
  if (const std::size_t line = output.rfind('\n'); line != std::string_view::npos) {
    output.remove_prefix(line + 1);
  }
  return output;
}

// The stalled line at the end of `output`, if that is how it ends.
inline std::optional<StalledLine> parse_stalled_line(std::string_view output) {
  output = last_line(output);
  constexpr std::string_view kJob = "spooler-job=", kState = " state=";
  if (!output.starts_with(kJob)) return std::nullopt;
  output.remove_prefix(kJob.size());
  StalledLine out;
  const auto [end, ec] = std::from_chars(output.data(), output.data() + output.size(), out.job);
  if (ec != std::errc() || out.job <= 0) return std::nullopt;
  output.remove_prefix(static_cast<std::size_t>(end - output.data()));
  if (!output.starts_with(kState)) return std::nullopt;
  output.remove_prefix(kState.size());
  for (const auto& [state, text] : kStalledStates) {
    if (output == text) {
      out.state = state;
      return out;
    }
  }
  return std::nullopt;
}

// Cancels a job that is held, or stopped, and has not started. Someone may resume or release it
// between our look and the cancel, and Cancel-Job succeeds on a job the scheduler has started:
// the job is asked again, and only one that still never started is taken as not printed.
inline Settlement cancel_held(http_t* http, const std::string& queue, int job_id) {
  Answer cancelled = cancel_job(http, queue, job_id);
  if (!cancelled.ok()) {
    return {Settled::Unknown, cancelled.error,
            cancelled.text.empty() ? std::string() : "Cancel-Job: " + cancelled.text};
  }
  const JobState after = job_state(http, queue, job_id);
  if (!after.state) {
    return {Settled::Unknown, after.error,
            "Get-Job-Attributes após Cancel-Job: " +
                (after.text.empty() ? domain::os_error_text(after.error) : after.text)};
  }
  if (after.never_started && *after.state != IPP_JSTATE_COMPLETED) {
    return {Settled::NotPrinted, 0, {}};
  }
  return {Settled::Stalled, 0, stalled_text(queue, job_id, *after.state), *after.state};
}

// What the earlier attempts of a job, maybe of an agent since restarted, left on `queue`, found by
// their tag: Printed when one was released, so the document prints without us; Stalled when the
// spooler stopped one on its way; NotPrinted when none was released, once those still held by us
// are cancelled; Unknown when the list could not be read (`listed` false) or a held one could not
// be cancelled (`job`).
struct Earlier {
  Settled outcome = Settled::NotPrinted;
  int job = 0;  // the released or stalled job, or the held one left standing
  bool listed = true;
  int error = 0;
  std::string text;                      // for Stalled, what became of the job
  ipp_jstate_t state = IPP_JSTATE_HELD;  // for Stalled
};

// `release_sent`: the spooler job an earlier attempt is known to have sent Release-Job for. Once
// the spooler no longer lists it, it may have printed before it went.
inline Earlier settle_earlier(http_t* http, const std::string& queue, const std::string& tag,
                              std::optional<int> release_sent = std::nullopt) {
  TaggedJobs earlier = tagged_jobs(http, queue, tag);
  if (!earlier.ok()) return {Settled::Unknown, 0, false, earlier.error, std::move(earlier.text)};
  Earlier out;
  bool release_listed = false;
  for (const TaggedJob& found : earlier.jobs) {
    release_listed = release_listed || (release_sent && found.id == *release_sent);
    if (released(found.state)) {
      out = {Settled::Printed, found.id, true, 0, {}};
    } else if (stalled(found.state, found.never_started)) {
      if (out.outcome != Settled::Printed) {
        out = {Settled::Stalled, found.id, true, 0, stalled_text(queue, found.id, found.state),
               found.state};
      }
    } else if (waiting(found.state)) {
      // Held by an attempt that never released it, or held or stopped by someone else before it
      // started: it printed nothing, and must not later.
      Settlement cancelled = cancel_held(http, queue, found.id);
      if (cancelled.outcome == Settled::Stalled) {
        if (out.outcome != Settled::Printed) {
          out = {Settled::Stalled, found.id, true, 0, std::move(cancelled.text), cancelled.state};
        }
      } else if (cancelled.outcome != Settled::NotPrinted) {
        return {Settled::Unknown, found.id, true, cancelled.error, std::move(cancelled.text)};
      }
    }
  }
  if (release_sent && !release_listed && out.outcome == Settled::NotPrinted) {
    out = {Settled::Printed, *release_sent, true, 0, {}};
  }
  return out;
}

// Learns what became of a job whose answer was lost, over a new connection: a released job
// prints; one still held or stopped before it started is cancelled, so that sending the document
// again prints it once.
// Once Release-Job was sent, a job the spooler no longer knows may have printed before it went.
inline Settlement settle(const std::string& queue, int job_id, const Limits& limits,
                         bool release_sent) {
  Connection conn = connect(limits);
  if (!conn.http) return {Settled::Unknown, conn.error, {}};
  const JobState state = job_state(conn.http.get(), queue, job_id);
  if (state.gone) return {release_sent ? Settled::Printed : Settled::NotPrinted, 0, {}};
  if (!state.state) return {Settled::Unknown, state.error, state.text};
  if (released(*state.state)) return {Settled::Printed, 0, {}};
  if (stalled(*state.state, state.never_started)) {
    return {Settled::Stalled, 0, stalled_text(queue, job_id, *state.state), *state.state};
  }
  if (!waiting(*state.state)) return {Settled::NotPrinted, 0, {}};
  return cancel_held(conn.http.get(), queue, job_id);
}

struct Leftovers {
  int cancelled = 0;
  int error = 0;     // errno of a lost answer
  std::string text;  // the spooler's refusal
};

// Cancels, on every queue, the jobs of ours still held by our own Create-Job: left by an attempt
// that never released them (a test page, or the last attempt of a job that failed), they would
// wait in the spooler for ever, and a release by hand would print them late. Only for a spooler
// no attempt of ours is using: such an attempt's job is held too until its document is whole.
// `skip`: jobs to leave as they are.
inline Leftovers cancel_held_leftovers(http_t* http,
                                       const std::function<bool(const JobFacts&)>& skip = {}) {
  Leftovers out;
  std::vector<JobFacts> page;
  for (JobCursor cursor; !cursor.done;) {
    Answer answer = next_jobs_page(http, {}, cursor, page);
    if (!answer.ok()) return {out.cancelled, answer.error, std::move(answer.text)};
    for (const JobFacts& job : page) {
      if (job.id <= 0 || job.name != kJobName || !job.held_by_us()) continue;
      if (skip && skip(job)) continue;
      ipp_t* req = ippNewRequest(IPP_OP_CANCEL_JOB);
      const std::string uri = "ipp://localhost/jobs/" + std::to_string(job.id);
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                   cupsUser());
      Answer cancelled = request(http, req, "/jobs/");
      if (!cancelled.ok()) return {out.cancelled, cancelled.error, std::move(cancelled.text)};
      ++out.cancelled;
    }
  }
  return out;
}

// A job whose document was broken off must not wait in the queue for data that never comes.
inline void cancel_broken_job(const std::string& queue, int job_id, const Limits& limits) {
  Connection conn = connect(limits);
  if (conn.http) (void)cancel_job(conn.http.get(), queue, job_id);
}

}  // namespace ovra::infrastructure::printer::cups
