#pragma once
// A bound on how often one kind of log line is written, for lines that a
// client can cause at will (an upload that fails to decode, a request that
// is refused): junk sent in a loop must not fill the disk through the log.
//
//   static LineRateLimit limit;                       // per kind of line
//   const auto turn = limit.admit();
//   if (turn.suppressed_before) log(kind + ": " + std::to_string(turn.suppressed_before) + " more like this");
//   if (turn.write) log(line);
//
// Each window of `window` length lets the first `lines` lines through and
// counts the rest; the first line after a window that dropped some reports
// their number before itself. (Nothing reports the count of a window after
// which no line of the kind comes any more: the bound is on output, and the
// next line of the kind says how many were left out.)
//
// Thread-safe: one small lock per kind, held for a few comparisons.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace zantrel {

class LineRateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultLines = 10;
  static constexpr Clock::duration kDefaultWindow = std::chrono::seconds(10);

  explicit LineRateLimit(std::size_t lines = kDefaultLines, Clock::duration window = kDefaultWindow)
      : lines_(lines), window_(window) {}

  struct Turn {
    bool write = false;                // write the line
    std::uint64_t suppressed_before = 0;  // lines left out since the last one written, to report first
  };
  Turn admit(Clock::time_point now = Clock::now());

  // "<N> more like this", the text of a report.
  static std::string more_like_this(std::uint64_t count);

 private:
  std::mutex mutex_;
  std::size_t lines_;
  Clock::duration window_;
  Clock::time_point window_start_{};
  bool started_ = false;
  std::size_t written_ = 0;         // lines written in the current window
  std::uint64_t suppressed_ = 0;    // lines left out and not yet reported
};

}  // namespace zantrel
