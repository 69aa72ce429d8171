#pragma once
// The times of the server's busy refusals, one set for every layer that
// refuses and keeps a line of the clients it refused: the HTTP engine (the
// Retry-After of its answers, the places its body budget holds,
// server/http/wire.h and give_way_policy.h) and the recognition queues
// (their turns, server/core/recognition_admission.h). A client is told
// kRetryAfter; coming back then (within kRetrySlack) it takes its place,
// sooner it loses it; it counts as coming back for kBackWithin after that;
// not back within patience() of its latest refusal, its place lapses.
#include <algorithm>
#include <chrono>
#include <cstdint>

namespace zantrel::retry_timing {

using Clock = std::chrono::steady_clock;

// The Retry-After of every busy refusal (a budget, cap or queue that is
// full): "Retry-After: 1".
inline constexpr std::chrono::seconds kRetryAfter{1};
// A refused client counts as waiting its Retry-After when it comes back
// this little sooner (clocks and networks are not exact; its wait is
// measured from when it read the answer, a moment after the refusal).
inline constexpr std::chrono::milliseconds kRetrySlack{100};
// A refused client counts as coming back while its Retry-After is at most
// this long past; later it is away (it doubles its wait, or has gone), and
// the recognition queues hold fewer places for the clients away.
inline constexpr std::chrono::seconds kBackWithin{3};
// How long a client refused once keeps its place past its Retry-After when
// it does not come back (longer after further refusals: patience).
inline constexpr std::chrono::seconds kRefusalHold{2};
// The longest a refused client keeps its place in a line.
inline constexpr std::chrono::seconds kMostPatience{120};

// How long a place refused `refusals` times lasts after its latest refusal:
// as long as a client that doubles its wait after each refusal, with
// randomness of up to as much again, may take to come back (its wait,
// kRetryAfter x 2^(refusals - 1), and as much again: kRetryAfter x
// 2^refusals, seven doublings at most), then kRefusalHold and `allowance`
// (what a line waits for besides: the recognition queues', a picture's
// upload), at most kMostPatience.
constexpr Clock::duration patience(int refusals, Clock::duration allowance = Clock::duration::zero()) {
  const int doublings = std::clamp(refusals, 0, 7);
  return std::min<Clock::duration>(kRetryAfter * (int64_t{1} << doublings) + kRefusalHold + allowance, kMostPatience);
}

}  // namespace zantrel::retry_timing
