#pragma once
// Room for an answer of history rows (a page, a search, a detection, an
// export's first page), taken from its request's hold on the server's
// memory budget in the parts the records tell before they make them
// (Records::Charge): the rows, then their watchlist marks, then what
// putting the answer's text together takes beside them.
//
// What is taken for the parts together is at most the client's share
// (AnswerBudgetHold::most): a page of rows larger than a small budget's
// share is made all the same, as a read of the store's rows always was.
// Its marks are another matter: a row carries one mark per match of its
// plates against the watchlist, up to its plates times the watchlist's
// entries whatever the page asks for, so marks whose text alone takes more
// than the share can never be made within it. Such an answer is refused
// for good (answer_marks_beyond_share_fault), before any mark is made; one
// whose text fits the share is made.
//
//   AnswerRoom room(r.answer_budget());
//   Records::ListText page = records.history_page(limit, offset, form, room.charge());
//
// One answer's, on the thread that makes it.
#include <cstddef>
#include <memory>

#include "server/core/records.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace zantrel::server {

class AnswerRoom {
 public:
  explicit AnswerRoom(std::shared_ptr<web::AnswerBudgetHold> hold) : hold_(std::move(hold)) {}

  // Takes room for `bytes` more of the answer (what they add to the parts
  // told so far, held to the share): HttpError 503 with Retry-After while
  // the budget has none (busy_fault), and answer_marks_beyond_share_fault
  // for marks beyond the share.
  void take(std::size_t bytes, Records::AnswerPart part);
  // take, as the records' Charge; the room must outlive it.
  Records::Charge charge() {
    return [this](std::size_t bytes, Records::AnswerPart part) { take(bytes, part); };
  }
  // The room taken so far.
  std::size_t taken() const { return taken_; }

 private:
  std::shared_ptr<web::AnswerBudgetHold> hold_;
  std::size_t told_ = 0;   // the parts told so far
  std::size_t taken_ = 0;  // the room taken for them
};

// An answer whose watchlist marks alone would take `marks` bytes of its
// text, more than the `share` one client may hold: 503 without Retry-After, since no
// wait makes room for it; answered once the operator raises
// server.body_budget_per_client_percent or server.body_budget_mb, or the
// client asks for fewer rows.
web::HttpError answer_marks_beyond_share_fault(std::size_t share, std::size_t marks);

}  // namespace zantrel::server
