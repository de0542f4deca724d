// Owning handles and the connection and request helpers of every CUPS client here: the agent's
// listing and sinks and the outside PDF program. Every request goes over a connection made here,
// so it keeps the caller's limits (libcups's own lookups wait up to 60 s on a frozen spooler).
#pragma once

#include <cups/cups.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The job's state on the spooler (IPP_JSTATE_*), or the errno / text of why it is not known.
struct JobState {
  std::optional<ipp_jstate_t> state;
  int error = 0;
  std::string text;
  bool gone = false;  // the spooler no longer knows the job (e.g. it restarted)
};

inline JobState job_state(http_t* http, const std::string& queue, int job_id) {
  ipp_t* req = job_request(IPP_OP_GET_JOB_ATTRIBUTES, queue, job_id);
  static const char* const kAttrs[] = {"job-state"};
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr,
                kAttrs);
  Answer answer = request(http, req, "/jobs/");
  if (answer.response && ippGetStatusCode(answer.response.get()) == IPP_STATUS_ERROR_NOT_FOUND) {
    return {std::nullopt, 0, std::move(answer.text), true};
  }
  if (!answer.ok()) return {std::nullopt, answer.error, std::move(answer.text)};
  ipp_attribute_t* attr = ippFindAttribute(answer.response.get(), "job-state", IPP_TAG_ENUM);
  if (attr == nullptr) return {std::nullopt, 0, "job-state ausente"};
  return {static_cast<ipp_jstate_t>(ippGetInteger(attr, 0)), 0, {}};
}

inline Answer cancel_job(http_t* http, const std::string& queue, int job_id) {
  return request(http, job_request(IPP_OP_CANCEL_JOB, queue, job_id), printer_resource(queue));
}

inline Answer release_job(http_t* http, const std::string& queue, int job_id) {
  return request(http, job_request(IPP_OP_RELEASE_JOB, queue, job_id), printer_resource(queue));
}

// The job attribute that carries the agent's job id: the spooler keeps it with the job, so a
// later attempt (also of a restarted agent) finds what an earlier one left behind.
inline constexpr const char* kJobTagAttribute = "ovra-job-id";

// Creates a job on `queue` (copies 0: the queue's default), held until Release-Job: the scheduler
// never starts a job whose document may be incomplete or whose sender may still cancel it. The
// job id is in the answer. `tag`, when given, is the agent's job id.
inline Answer create_job(http_t* http, const std::string& queue, int copies = 0,
                         const std::string& tag = {}) {
  ipp_t* create = job_request(IPP_OP_CREATE_JOB, queue);
  ippAddString(create, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Ovra");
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
};

struct TaggedJobs {
  std::vector<TaggedJob> jobs;
  int error = 0;     // errno of a lost answer
  std::string text;  // the spooler's refusal
  bool ok() const { return error == 0 && text.empty(); }
};

// Every job of `queue` the spooler still knows, finished ones included, that carries `tag`.
inline TaggedJobs tagged_jobs(http_t* http, const std::string& queue, const std::string& tag) {
  ipp_t* req = job_request(IPP_OP_GET_JOBS, queue);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  ippAddBoolean(req, IPP_TAG_OPERATION, "my-jobs", 1);
  const char* const attrs[] = {"job-id", "job-state", kJobTagAttribute};
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, attrs);
  Answer answer = request(http, req, printer_resource(queue));
  if (answer.response && ippGetStatusCode(answer.response.get()) == IPP_STATUS_ERROR_NOT_FOUND) {
    return {};  // no such queue: nothing of ours waits there
  }
  if (!answer.ok()) return {{}, answer.error, std::move(answer.text)};
  TaggedJobs out;
  // One group per job; a job's attributes end where the next group (or the answer) begins.
  TaggedJob job;
  bool tagged = false;
  const auto flush = [&] {
    if (tagged && job.id > 0) out.jobs.push_back(job);
    job = {};
    tagged = false;
  };
  for (ipp_attribute_t* attr = ippFirstAttribute(answer.response.get()); attr != nullptr;
       attr = ippNextAttribute(answer.response.get())) {
    const char* name = ippGetName(attr);
    if (name == nullptr) {  // group separator
      flush();
      continue;
    }
    const std::string_view n(name);
    if (n == "job-id" && ippGetValueTag(attr) == IPP_TAG_INTEGER) {
      job.id = ippGetInteger(attr, 0);
    } else if (n == "job-state" && ippGetValueTag(attr) == IPP_TAG_ENUM) {
      job.state = static_cast<ipp_jstate_t>(ippGetInteger(attr, 0));
    } else if (n == kJobTagAttribute) {
      const char* value = ippGetString(attr, 0, nullptr);
      tagged = value != nullptr && tag == value;
    }
  }
  flush();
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

enum class Settled { Printed, NotPrinted, Unknown };

struct Settlement {
  Settled outcome = Settled::Unknown;
  int error = 0;     // why it is unknown: a socket's errno...
  std::string text;  // ...or the spooler's text
};

// Whether a job in `state` was released to the scheduler: it prints, or printed, without us.
inline bool released(ipp_jstate_t state) {
  switch (state) {
    case IPP_JSTATE_PENDING:
    case IPP_JSTATE_PROCESSING:
    case IPP_JSTATE_STOPPED:
    case IPP_JSTATE_COMPLETED:
      return true;
    case IPP_JSTATE_HELD:
    case IPP_JSTATE_CANCELED:
    case IPP_JSTATE_ABORTED:
      break;
  }
  return false;
}

// Cancels a job that is still held. The scheduler never starts a held job, so the cancel cannot
// race it.
inline Settlement cancel_held(http_t* http, const std::string& queue, int job_id) {
  Answer cancelled = cancel_job(http, queue, job_id);
  if (!cancelled.ok()) {
    return {Settled::Unknown, cancelled.error,
            cancelled.text.empty() ? std::string() : "Cancel-Job: " + cancelled.text};
  }
  return {Settled::NotPrinted, 0, {}};
}

// Learns what became of a job whose answer was lost, over a new connection: a released job
// prints; one still held is cancelled, so that sending the document again prints it once.
inline Settlement settle(const std::string& queue, int job_id, const Limits& limits) {
  Connection conn = connect(limits);
  if (!conn.http) return {Settled::Unknown, conn.error, {}};
  const JobState state = job_state(conn.http.get(), queue, job_id);
  if (state.gone) return {Settled::NotPrinted, 0, {}};  // nothing left that could print
  if (!state.state) return {Settled::Unknown, state.error, state.text};
  if (released(*state.state)) return {Settled::Printed, 0, {}};
  if (*state.state != IPP_JSTATE_HELD) return {Settled::NotPrinted, 0, {}};
  return cancel_held(conn.http.get(), queue, job_id);
}

// A job whose document was broken off must not wait in the queue for data that never comes.
inline void cancel_broken_job(const std::string& queue, int job_id, const Limits& limits) {
  Connection conn = connect(limits);
  if (conn.http) (void)cancel_job(conn.http.get(), queue, job_id);
}

}  // namespace ovra::infrastructure::printer::cups
