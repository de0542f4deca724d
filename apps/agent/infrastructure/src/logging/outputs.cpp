#include "logging/outputs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <system_error>

#include "ovra/infrastructure/platform/access_control.hpp"
#include "platform/unique_fd.hpp"

namespace ovra::infrastructure::logging {
namespace {

using std::chrono::system_clock;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(log::Level level) {
  switch (level) {
    case log::Level::error:
      return "\x1b[31m";
    case log::Level::warn:
      return "\x1b[33m";
    case log::Level::info:
      return "\x1b[32m";
    case log::Level::debug:
      return "\x1b[34m";
    case log::Level::trace:
      return "\x1b[35m";
  }
  return "";
}

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '"') return true;
  }
  return false;
}

void append_value(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  out += '"';
  for (const char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", u);
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
}

void append_timestamp(std::string& out, system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day ymd{day};
  const hh_mm_ss hms{micros - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                 hms.seconds().count(), hms.subseconds().count());
}

spdlog::level::level_enum backend_level(log::Level level) {
  switch (level) {
    case log::Level::error:
      return spdlog::level::err;
    case log::Level::warn:
      return spdlog::level::warn;
    case log::Level::info:
      return spdlog::level::info;
    case log::Level::debug:
      return spdlog::level::debug;
    case log::Level::trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

detail::UniqueFd open_day_file(const std::filesystem::path& folder, std::string_view date) {
  const auto path = folder / fmt::format("ovra-agent.log.{}", date);
  return detail::UniqueFd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
}

// Appends to the file of the UTC day of each line's time stamp, moving to a new file when the
// day changes. A line stamped with an earlier day than the open file (threads racing at
// midnight) goes to the open file: a day's file, once left, is not reopened.
class DailyUtcFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  DailyUtcFileSink(std::filesystem::path folder, detail::UniqueFd fd, std::string date)
      : folder_(std::move(folder)), fd_(std::move(fd)), date_(std::move(date)) {}

  void wait_flushed(std::uint64_t ticket) {
    std::unique_lock lock(flush_mutex_);
    flushed_cv_.wait(lock, [&] { return flushed_ >= ticket; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (const auto date = utc_date(msg.time); date > date_) {
      // When the new day's file cannot be opened the lines stay in the old one.
      if (auto fd = open_day_file(folder_, date)) {
        fd_ = std::move(fd);
        date_ = date;
      }
    }
    line_.assign(msg.payload.data(), msg.payload.size());
    line_ += '\n';
    std::string_view rest = line_;
    while (!rest.empty()) {
      const auto n = ::write(fd_.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a full or failing disk loses the line, never the agent
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Every write above already reached the file; a flush only marks how far the queue got.
  void flush_() override {
    {
      std::lock_guard lock(flush_mutex_);
      ++flushed_;
    }
    flushed_cv_.notify_all();
  }

 private:
  std::filesystem::path folder_;
  detail::UniqueFd fd_;
  std::string date_;
  std::string line_;
  std::mutex flush_mutex_;
  std::condition_variable flushed_cv_;
  std::uint64_t flushed_ = 0;
};

// Slots of about 400 bytes, allocated at once and touched as lines pass through them: the
// queue's size is private memory the agent reaches after that many lines. A burst longer than
// this waits for the writer, which only hands lines to the page cache.
constexpr std::size_t kQueuedLines = 1024;

}  // namespace

struct FileOutput::Backend {
  // The pool goes first: its thread writes out the queue and is joined, so the logger is let go
  // here and not by the writer thread while a last queued line still holds it.
  ~Backend() {
    pool.reset();
    logger.reset();
    sink.reset();
  }

  std::shared_ptr<DailyUtcFileSink> sink;
  std::shared_ptr<spdlog::async_logger> logger;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  Clock clock;
  std::atomic<std::uint64_t> flush_tickets{0};
};

std::string utc_date(system_clock::time_point time) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(time)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string format_line(const log::Event& event, bool colour) {
  std::string out;
  out.reserve(96 + event.message.size());
  const auto styled = [&](std::string_view style, auto&& write) {
    if (colour) out += style;
    write();
    if (colour) out += kReset;
  };
  styled(kDim, [&] { append_timestamp(out, event.time); });
  out += ' ';
  styled(level_colour(event.level),
         [&] { fmt::format_to(std::back_inserter(out), "{:>5}", log::level_name(event.level)); });
  out += ' ';
  styled(kDim, [&] {
    out += event.target;
    out += ':';
  });
  out += ' ';
  out += event.message;
  for (const auto& field : event.fields) {
    out += ' ';
    styled(kItalic, [&] { out += field.name; });
    styled(kDim, [&] { out += '='; });
    append_value(out, field.value);
  }
  return out;
}

bool console_colour(const char* no_color_value) noexcept {
  return no_color_value == nullptr || *no_color_value == '\0';
}

void ConsoleSink::record(const log::Event& event) {
  auto line = format_line(event, colour_);
  line += '\n';
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

FileOutput::FileOutput(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

FileOutput::~FileOutput() { stop(); }

std::shared_ptr<FileOutput> FileOutput::open(const std::filesystem::path& folder, Clock clock) {
  try {
    // The logs live in the data folder: made here, it carries the agent's mark like everywhere
    // else, so that the lock-down does not refuse it later.
    if (const auto data_dir = folder.parent_path(); !data_dir.empty()) {
      if (!create_data_dir(data_dir)) return nullptr;
    }
    std::error_code ec;
    std::filesystem::create_directory(folder, ec);
    if (ec) return nullptr;
    auto date = utc_date(clock());
    auto fd = open_day_file(folder, date);
    if (!fd) return nullptr;
    auto backend = std::make_unique<Backend>();
    backend->sink = std::make_shared<DailyUtcFileSink>(folder, std::move(fd), std::move(date));
    backend->pool = std::make_shared<spdlog::details::thread_pool>(kQueuedLines, 1);
    // A full queue makes the logging thread wait rather than lose lines.
    backend->logger = std::make_shared<spdlog::async_logger>(
        "ovra-agent", backend->sink, backend->pool, spdlog::async_overflow_policy::block);
    backend->logger->set_level(spdlog::level::trace);
    backend->logger->flush_on(spdlog::level::off);
    backend->clock = std::move(clock);
    return std::make_shared<FileOutput>(std::move(backend));
  } catch (...) {
    return nullptr;
  }
}

void FileOutput::record(const log::Event& event) {
  const auto line = format_line(event, false);
  std::shared_lock lock(mutex_);
  if (!backend_) return;
  backend_->logger->log(backend_->clock(), spdlog::source_loc{}, backend_level(event.level), line);
}

void FileOutput::flush() {
  std::shared_lock lock(mutex_);
  if (!backend_) return;
  const auto ticket = ++backend_->flush_tickets;
  backend_->logger->flush();
  backend_->sink->wait_flushed(ticket);
}

void FileOutput::stop() noexcept {
  std::unique_ptr<Backend> backend;
  {
    std::unique_lock lock(mutex_);
    backend = std::move(backend_);
  }
  // The backend's destruction joins the writer thread after it has written the queue out.
  backend.reset();
}

}  // namespace ovra::infrastructure::logging
