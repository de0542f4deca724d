// The memory one frame costs to decode: the bytes held at once, peak, while a frame is decoded.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ovra/domain/testing/allocation_peak.hpp"
#include "ovra/domain/ws_message.hpp"

namespace ovra::domain {
namespace {

// The most bytes held at once while `frame` is decoded, and what came of it.
std::size_t peak_while_decoding(const std::string& frame, std::string& outcome) {
  testing::AllocationPeak counting;
  {
    auto message = deserialize_server_message(frame);
    outcome = message ? "index " + std::to_string(message->index()) : message.error().message;
  }
  return counting.peak();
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

// `head`, then `unit` repeated until the frame is full, then `tail`.
std::string repeated(const std::string& head, const std::string& unit, const std::string& tail) {
  std::string out = head;
  out.reserve(kFrame + 64);
  while (out.size() + unit.size() + tail.size() < kFrame - 32) out += unit;
  out += tail;
  return out;
}

// A frame of the largest size, of any shape, decodes, right or wrong, within what its message
// reads and a little more: nothing is held per member, item or character that no reader takes,
// so millions of them cost no memory.
TEST(ServerMessageMemory, AFrameCostsWhatItsMessageReads) {
  if (!testing::AllocationPeak::counts()) {
    GTEST_SKIP() << "this build leaves the allocation functions to its sanitizer";
  }
  const std::string job =
      R"("id":"j1","printer_system_name":"p","format":"zpl","content_url":"https://c/1")";
  const std::string job_new = R"({"type":"job.new",)" + job;
  auto unknown = [](std::size_t k) { return "\"a" + std::to_string(k) + "\":1"; };
  auto one = [](std::size_t) { return std::string("1"); };
  auto id = [](std::size_t) { return std::string(R"("id":"x")"); };
  auto type = [](std::size_t) { return std::string(R"("type":"x")"); };
  // Arrays nested to the reader's limit, the message's own level counted.
  const std::string nested = std::string(127, '[') + std::string(127, ']');
  auto nested_member = [&](std::size_t) { return "\"a\":" + nested; };
  auto nested_item = [&](std::size_t) { return nested; };
  struct Case {
    std::string name;
    std::function<std::string()> frame;  // made when its turn comes: one frame at a time
    std::string outcome;                 // a part of the outcome
    // How many times the frame's size the message may hold of it: what a reader takes, a text
    // decoded, once or twice.
    std::size_t frames_held = 0;
  };
  const std::vector<Case> cases = {
      {"job.new without its fields", [&] { return filled(R"({"type":"job.new",)", unknown, "}"); },
       "missing field `id`"},
      {"a whole job.new", [&] { return filled(job_new + ",", unknown, "}"); }, "index 0"},
      {"job.cancel, the tag last",
       [&] { return filled(R"({"id":"c",)", unknown, R"(,"type":"job.cancel"})"); }, "index 1"},
      {"agent.update without its fields",
       [&] { return filled(R"({"type":"agent.update",)", unknown, "}"); },
       "missing field `version`"},
      {"update.check", [&] { return filled(R"({"type":"update.check",)", unknown, "}"); },
       "index 3"},
      {"an unknown type", [&] { return filled(R"({"type":"other",)", unknown, "}"); }, "index 4"},
      {"no type", [&] { return filled("{", unknown, "}"); }, "missing field `type`"},
      {"garbage after the members", [&] { return filled(R"({"type":"job.new",)", unknown, " x"); },
       "expected `,` or `}`"},
      {"a frame that breaks off", [&] { return filled(R"({"type":"update.check",)", unknown, ""); },
       "EOF while parsing"},
      {"a number out of range last",
       [&] { return filled(R"({"type":"other",)", unknown, R"(,"z":1e999})"); },
       "number out of range"},
      {"trailing characters", [&] { return filled(R"({"type":"other",)", unknown, "} x"); },
       "trailing characters"},
      {"one key repeated", [&] { return filled(R"({"type":"other",)", id, "}"); }, "index 4"},
      {"one key repeated in job.cancel",
       [&] { return filled(R"({"type":"job.cancel",)", id, "}"); }, "duplicate field `id`"},
      {"the tag repeated", [&] { return filled("{", type, "}"); }, "duplicate field `type`"},
      {"the array form", [&] { return filled(R"(["update.check",)", one, "]"); }, "index 3"},
      {"the array form of job.cancel", [&] { return filled(R"(["job.cancel","c",)", one, "]"); },
       "invalid length"},
      {"the array form broken off", [&] { return filled(R"(["other",)", one, ""); },
       "EOF while parsing"},
      {"the job's format a map of many members",
       [&] { return filled(R"({"type":"job.new","id":"j1","format":{)", unknown, "}}"); },
       "expected map with a single key"},
      {"the job's format holding a map of many members",
       [&] { return filled(R"({"type":"job.new","format":{"zpl":{)", unknown, "}}}"); },
       "expected unit"},
      {"the job's title a map of many members",
       [&] { return filled(job_new + R"(,"title":{)", unknown, "}}"); }, "expected a string"},
      {"arrays nested to the limit, member after member",
       [&] { return filled(R"({"type":"job.new",)", nested_member, "}"); }, "missing field `id`"},
      {"arrays nested to the limit, item after item",
       [&] { return filled(R"(["other",)", nested_item, "]"); }, "index 4"},
      {"a number of millions of digits the job reads",
       [&] { return repeated(job_new + R"(,"copies":1)", "1", "}"); }, "number out of range"},
      {"a long text no reader takes", [&] { return repeated(job_new + R"(,"x":")", "t", "\"}"); },
       "index 0"},
      {"a text of escapes no reader takes",
       [&] { return repeated(job_new + R"(,"x":")", "\\u00e9", "\"}"); }, "index 0"},
      {"texts of escapes no reader takes, member after member",
       [&] { return repeated(job_new + R"(,"x":"\n")", R"(,"y":"\u00e9\n\ud83d\ude00")", "}"); },
       "index 0"},
      // What a reader takes is held, of course, but once or twice, not more.
      {"a long key, checked against the names read",
       [&] { return repeated(job_new + R"(,")", "k", "\":1}"); }, "index 0", 1},
      {"a long text the job reads", [&] { return repeated(job_new + R"(,"title":")", "t", "\"}"); },
       "index 0", 2},
      {"a title of two-byte escapes",
       [&] { return repeated(job_new + R"(,"title":")", "\\u00e9", "\"}"); }, "index 0", 1},
      {"a title of surrogate pairs",
       [&] { return repeated(job_new + R"(,"title":")", "\\ud83d\\ude00", "\"}"); }, "index 0", 1},
      {"a title of one-byte escapes",
       [&] { return repeated(job_new + R"(,"title":")", "\\n", "\"}"); }, "index 0", 2},
      {"a long text of the wrong type",
       [&] { return repeated(job_new + R"(,"copies":")", "\\n", "\"}"); }, "invalid type: string",
       2},
  };
  for (const Case& c : cases) {
    const std::string frame = c.frame();
    std::string outcome;
    const std::size_t bytes = peak_while_decoding(frame, outcome);
    EXPECT_NE(outcome.find(c.outcome), std::string::npos) << c.name << ": " << outcome;
    EXPECT_LE(bytes, c.frames_held * frame.size() + (1 << 20))
        << c.name << ": " << (bytes >> 10) << " KiB for a frame of " << (frame.size() >> 10)
        << " KiB";
  }
}

}  // namespace
}  // namespace ovra::domain
