#pragma once
// Local wall-clock arithmetic for the store's time windows. Internal to anpr_store.
#include <chrono>
#include <cstdint>
#include <string>

namespace zantrel::store::detail {

// The local wall-clock time of `now` with `hours` hours taken off its
// calendar fields (no zone: across a daylight-saving change the result is
// still the same clock time `hours` hours back), in the stored timestamp form
// "YYYY-MM-DDTHH:MM:SS[.ffffff]". A result before year 1 or after year 9999
// gives the earliest or the latest text of that range.
std::string wall_clock_hours_before(std::chrono::system_clock::time_point now, int64_t hours);

}  // namespace zantrel::store::detail
