#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace ovra::infrastructure::text {

// Cuts text that arrives in pieces into lines. Each byte is looked at once, however long its
// line: a line of many megabytes read in small pieces costs no more than many short ones.
class LineSplitter {
 public:
  // Hands `take` every line that `piece` completes, without its "\n" (nor a "\r" before it),
  // until `take` returns false; then returns false too.
  template <typename Take>
  bool feed(std::string_view piece, Take&& take) {
    std::size_t start = 0;               // first byte of the next line in `pending_`
    std::size_t from = pending_.size();  // the bytes before were looked at already
    pending_.append(piece);
    bool go_on = true;
    while (go_on && from < pending_.size()) {
      const auto* found = static_cast<const char*>(
          std::memchr(pending_.data() + from, '\n', pending_.size() - from));
      if (found == nullptr) {
        scanned_ += pending_.size() - from;
        break;
      }
      const auto nl = static_cast<std::size_t>(found - pending_.data());
      scanned_ += nl + 1 - from;
      std::string_view line(pending_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = from = nl + 1;
      go_on = take(line);
    }
    pending_.erase(0, start);
    return go_on;
  }

  // The last line, when the text does not end with "\n". Its "\r" stays: only a line end takes
  // one away.
  template <typename Take>
  void finish(Take&& take) {
    if (!pending_.empty()) take(std::string_view(pending_));
    pending_.clear();
  }

  // Bytes searched for a line end so far.
  std::size_t scanned() const { return scanned_; }

 private:
  std::string pending_;
  std::size_t scanned_ = 0;
};

}  // namespace ovra::infrastructure::text
