/*
 * Adds up how many answer bytes the records report and reserves from the hold only the growth of
 * that total, up to the client's share. Marks that would exceed the share on their own are refused
 * before anything is reserved.
 */
#include "server/endpoints/answer_room.h"

#include <algorithm>
#include <limits>
#include <string>

namespace zantrel::server {

void AnswerRoom::take(std::size_t bytes, Records::AnswerPart part) {
  const std::size_t share = hold_->most();
  if (part == Records::AnswerPart::marks && bytes > share) throw answer_marks_beyond_share_fault(share, bytes);
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  // Saturates at the largest size_t instead of wrapping, so a huge reported total stays above the
  // share.
  told_ = bytes > kMost - told_ ? kMost : told_ + bytes;
  const std::size_t want = std::min(told_, share);
  // Only the gap since the last take is reserved: with a share of 100 and takes of 60 then 70, it
  // reserves 60 and then 40, and any further take reserves nothing.
  if (want > taken_) taken_ += hold_->reserve_or_refuse(want - taken_);
}

web::HttpError answer_marks_beyond_share_fault(std::size_t share, std::size_t marks) {
  return web::HttpError(503, "Answer too large for this server: the watchlist marks of its rows would take about " +
                                 std::to_string(marks) + " bytes, more than the " + std::to_string(share) +
                                 " bytes in flight that one client may hold (server.body_budget_per_client_percent "
                                 "of server.body_budget_mb); ask for fewer rows");
}

}  // namespace zantrel::server
