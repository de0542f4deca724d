// The memory one frame costs to decode, counted by replacing the global allocation functions of
// this test program: the bytes held at once, peak, while a frame is decoded.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "ovra/domain/ws_message.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    const std::size_t now = held.fetch_add(::malloc_usable_size(p)) + ::malloc_usable_size(p);
    std::size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) {
    // Blocks from before counting began may be freed: the count only ever goes down to zero.
    const std::size_t size = ::malloc_usable_size(p);
    std::size_t now = held.load();
    while (!held.compare_exchange_weak(now, now > size ? now - size : 0)) {
    }
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace ovra::domain {
namespace {

// The most bytes held at once while `frame` is decoded, and what came of it.
std::size_t peak_while_decoding(const std::string& frame, std::string& outcome) {
  held = 0;
  peak = 0;
  counting = true;
  {
    auto message = deserialize_server_message(frame);
    outcome = message ? "index " + std::to_string(message->index()) : message.error().message;
  }
  counting = false;
  return peak;
}

// The largest frame the session takes; a sanitizer's build reads many times slower, and the
// bound is a multiple of the frame whatever its size.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kFrame = 1 << 20;
#else
constexpr std::size_t kFrame = 16 << 20;
#endif

// `head`, then `member(k)` for k = 0, 1, ... separated by commas until the frame is full, then
// `tail`.
template <class F>
std::string filled(const std::string& head, F member, const std::string& tail) {
  std::string out = head;
  out.reserve(kFrame + 64);
  for (std::size_t k = 0; out.size() + tail.size() < kFrame - 32; ++k) {
    if (k > 0) out += ',';
    out += member(k);
  }
  out += tail;
  return out;
}

// A frame of the largest size made of millions of small members or items that no message reads
// (or that it reads once and then finds repeated) decodes, right or wrong, in a small multiple of
// its size: nothing is held per member that no reader takes.
TEST(ServerMessageMemory, ManySmallMembersCostAboutTheFrame) {
  const std::string job =
      R"("id":"j1","printer_system_name":"p","format":"zpl","content_url":"https://c/1")";
  auto unknown = [](std::size_t k) { return "\"a" + std::to_string(k) + "\":1"; };
  auto one = [](std::size_t) { return std::string("1"); };
  auto id = [](std::size_t) { return std::string(R"("id":"x")"); };
  auto type = [](std::size_t) { return std::string(R"("type":"x")"); };
  struct Case {
    std::string name;
    std::string frame;
    std::string outcome;  // a part of the outcome
  };
  const std::vector<Case> cases = {
      {"job.new without its fields", filled(R"({"type":"job.new",)", unknown, "}"),
       "missing field `id`"},
      {"a whole job.new", filled(R"({"type":"job.new",)" + job + ",", unknown, "}"), "index 0"},
      {"job.cancel, the tag last", filled(R"({"id":"c",)", unknown, R"(,"type":"job.cancel"})"),
       "index 1"},
      {"agent.update without its fields", filled(R"({"type":"agent.update",)", unknown, "}"),
       "missing field `version`"},
      {"update.check", filled(R"({"type":"update.check",)", unknown, "}"), "index 3"},
      {"an unknown type", filled(R"({"type":"other",)", unknown, "}"), "index 4"},
      {"no type", filled("{", unknown, "}"), "missing field `type`"},
      {"garbage after the members", filled(R"({"type":"job.new",)", unknown, " x"),
       "expected `,` or `}`"},
      {"a frame that breaks off", filled(R"({"type":"update.check",)", unknown, ""),
       "EOF while parsing"},
      {"a number out of range last", filled(R"({"type":"other",)", unknown, R"(,"z":1e999})"),
       "number out of range"},
      {"trailing characters", filled(R"({"type":"other",)", unknown, "} x"), "trailing characters"},
      {"one key repeated", filled(R"({"type":"other",)", id, "}"), "index 4"},
      {"one key repeated in job.cancel", filled(R"({"type":"job.cancel",)", id, "}"),
       "duplicate field `id`"},
      {"the tag repeated", filled("{", type, "}"), "duplicate field `type`"},
      {"the array form", filled(R"(["update.check",)", one, "]"), "index 3"},
      {"the array form of job.cancel", filled(R"(["job.cancel","c",)", one, "]"), "invalid length"},
      {"the array form broken off", filled(R"(["other",)", one, ""), "EOF while parsing"},
      // What a variant reads is held, of course, but once or twice, not more.
      {"a long text the job reads",
       R"({"type":"job.new",)" + job + R"(,"title":")" + std::string(kFrame - 128, 't') + "\"}",
       "index 0"},
      {"the job's format a map of many members",
       filled(R"({"type":"job.new","id":"j1","format":{)", unknown, "}}"),
       "expected map with a single key"},
      {"the job's format holding a map of many members",
       filled(R"({"type":"job.new","format":{"zpl":{)", unknown, "}}}"), "expected unit"},
  };
  for (const Case& c : cases) {
    std::string outcome;
    const std::size_t bytes = peak_while_decoding(c.frame, outcome);
    EXPECT_NE(outcome.find(c.outcome), std::string::npos) << c.name << ": " << outcome;
    EXPECT_LE(bytes, 3 * c.frame.size() + (1 << 20))
        << c.name << ": " << (bytes >> 20) << " MiB for a frame of " << (c.frame.size() >> 20)
        << " MiB";
  }
}

}  // namespace
}  // namespace ovra::domain
