/*
 * Pure decisions about a URL download, each made only from its arguments with no shared state:
 * whether a client's share has room, what a lease should hold, how a budget grant turns into
 * taking bytes, and which ending a finished download gets.
 */
#include "server/http/url_fetch_rules.h"

#include <algorithm>

#include "server/http/block_text.h"
#include "server/http/fetched_bytes.h"

namespace zantrel::web::detail::fetch_rules {

bool starts_within_share(std::size_t client_holds, std::size_t share, std::size_t more) {
  // The holdings are checked first so the unsigned subtraction cannot wrap: holding 40 KiB of a 64
  // KiB share leaves 24 KiB, too little for a 32 KiB download.
  return client_holds <= share && share - client_holds >= more;
}

bool may_keep(std::size_t kept, std::size_t arriving, std::size_t share, std::optional<std::size_t> announced) {
  const std::size_t after = kept + arriving;
  return after <= share && (!announced || after <= *announced);
}

std::size_t holds_with(std::size_t kept, std::size_t arriving, const Keeping& keeping) {
  if (!keeping.announced) return keeping.blocks_footprint + arriving + BlockText::kBlock;
  if (keeping.mapped)
    return FetchedBytes::memory_while_adding(*keeping.announced, kept, keeping.blocks_footprint, arriving,
                                             keeping.every_page_waits);
  return kept + arriving;
}

std::size_t holds_once_moved(std::size_t memory) { return std::max(memory, kDownloadCost); }

http::Take take_on(BudgetLease::Grant grant) {
  switch (grant) {
    case BudgetLease::Grant::granted:
      return http::Take::all;
    case BudgetLease::Grant::waiting:
      return http::Take::later;
    case BudgetLease::Grant::refused:
      break;
  }
  // Refused, and any value outside the enum, stops the download.
  return http::Take::stop;
}

bool gives_up_waiting(bool paused, std::uint64_t pauses, std::uint64_t this_wait) {
  return paused && pauses == this_wait;
}

Ending ending(const EndState& s) {
  if (s.failed) return Ending::failed;
  switch (s.stop) {
    case Stop::client_gone:
      return Ending::client_gone;
    case Stop::gave_way:
      return s.too_slow ? Ending::too_slow_for_room : Ending::busy;
    case Stop::none:
      break;
  }
  // Reached only when nothing failed or stopped the download, so a gave-way stop outranks the
  // server stopping.
  if (s.server_stopping) return Ending::stopping;
  if (s.beyond) return Ending::beyond_share;
  if (s.refused) return Ending::busy;
  return Ending::whole;
}

}  // namespace zantrel::web::detail::fetch_rules
