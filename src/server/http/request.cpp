/*
 * Implements the request side of a handler's work: lookups over the headers, query, declared
 * arguments and form parts that the reader and route layer filled in, and the request's dealings
 * with the server's budgets. ClientPresence keeps one atomic gone flag; the callbacks registered
 * before it is set run exactly once, when mark_gone first sets it. JSON bodies are parsed under a
 * meter that grows the body hold to the text plus the tree, while hold_also and let_go_of move
 * that hold by hand. fetched either throws FetchFirst so the server downloads and runs the handler
 * again, or downloads at once for a request made by hand.
 */
#include "server/http/request.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "common/ascii.h"
#include "common/json_cost.h"
#include "common/errors.h"

namespace zantrel::web {

// The probe runs under the mutex so that detach or mark_gone cannot clear it mid-call; mark_gone
// is called after the lock is released because it takes the same non-recursive mutex.
bool ClientPresence::gone() {
  if (gone_) return true;
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    closed = probe_ && probe_();
  }
  if (closed) mark_gone();
  return gone_;
}

// The flag is checked under the mutex that mark_gone holds while it sets the flag and swaps out
// the callbacks, so a callback is either queued before that swap or run here, never lost.
void ClientPresence::on_gone(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!gone_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

// exchange lets only the first caller run the callbacks; they run outside the lock so that one may
// call gone() or on_gone() without deadlock.
void ClientPresence::mark_gone() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mutex_);
    if (gone_.exchange(true)) return;
    run.swap(callbacks_);
    probe_ = nullptr;
  }
  for (auto& callback : run) callback();
}

void ClientPresence::detach() {
  std::lock_guard lock(mutex_);
  probe_ = nullptr;
}

namespace {

// The hold of an answer to a request the server did not read: no budget.
class UnboundedAnswerHold final : public AnswerBudgetHold {
 public:
  // Every ask is granted at once, so resume is never called.
  Room reserve(std::size_t, std::function<void()>) override { return Room::granted; }
  bool reserve_now(std::size_t) override { return true; }
  void made(std::size_t, std::size_t) override {}
  std::size_t most() const override { return std::numeric_limits<std::size_t>::max(); }
};

}  // namespace

// With bytes = 10 MiB and most() = 4 MiB, 4 MiB is reserved and returned, and the caller makes the
// answer within that.
std::size_t AnswerBudgetHold::reserve_or_refuse(std::size_t bytes) {
  const std::size_t room = std::min(bytes, most());
  if (!reserve_now(room)) throw busy_fault("Server busy: too many answers waiting for their readers; retry later");
  return room;
}

// Made on the first call and cached, so later calls share one hold.
std::shared_ptr<AnswerBudgetHold> Request::answer_budget() const {
  if (!answer_budget_) {
    answer_budget_ = message_.make_answer_budget ? message_.make_answer_budget() : nullptr;
    if (!answer_budget_) answer_budget_ = std::make_shared<UnboundedAnswerHold>();
  }
  return answer_budget_;
}

std::function<void(std::chrono::nanoseconds)> Request::work_charge() const {
  if (message_.make_work_charge) return message_.make_work_charge();
  return [](std::chrono::nanoseconds) {};
}

// "/a?x=1&y" gives "x=1&y"; a target without '?' gives "".
std::string_view Request::query_string() const {
  std::string_view t(message_.target);
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

// Only the first matching header counts; an absent header and an empty one both give "".
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : message_.headers) {
    if (ascii_iequals(k, name)) return v;
  }
  return {};
}

bool Request::has_header(std::string_view name) const {
  for (const auto& h : message_.headers) {
    if (ascii_iequals(h.first, name)) return true;
  }
  return false;
}

// Names match exactly; for "?pretty=true&pretty=false" the result is "false".
std::optional<std::string> Request::query(std::string_view name) const {
  std::optional<std::string> last;
  for (const auto& [k, v] : message_.query) {
    if (k == name) last = v;
  }
  return last;
}

const Json& Request::arg(std::string_view name) const {
  for (const auto& [k, v] : routing_.args) {
    if (k == name) return v;
  }
  throw missing_key(name);
}

// Non-string values come back as compact JSON text: 5 gives "5", true gives "true".
std::optional<std::string> Request::text(std::string_view name) const {
  const Json& v = arg(name);
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  return dump_answer_compact(v);
}

std::optional<int64_t> Request::integer(std::string_view name) const {
  const Json& v = arg(name);
  if (v.is_number_integer()) return v.get<int64_t>();
  // The cast truncates toward zero: 2.9 gives 2, -2.9 gives -2.
  if (v.is_number()) return static_cast<int64_t>(v.get<double>());
  return std::nullopt;
}

std::optional<double> Request::number(std::string_view name) const {
  const Json& v = arg(name);
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

std::optional<bool> Request::boolean(std::string_view name) const {
  const Json& v = arg(name);
  if (v.is_boolean()) return v.get<bool>();
  return std::nullopt;
}

const FormPart* Request::file(std::string_view name) const {
  const FormPart* last = nullptr;
  for (const auto& p : message_.form) {
    if (p.name == name && p.is_file()) last = &p;
  }
  return last;
}

std::vector<const FormPart*> Request::files(std::string_view name) const {
  std::vector<const FormPart*> out;
  for (const auto& p : message_.form) {
    if (p.name == name && p.is_file()) out.push_back(&p);
  }
  return out;
}

// The first call parks one closure with the body hold; it keeps the GiveWays alive by shared
// pointer and sets ran under the same mutex that guards the push below.
void Request::on_give_way(std::function<bool()> give_way) const {
  if (!message_.body_hold || !give_way) return;
  if (!give_ways_) {
    // One handler thread adds them; the budget's thread runs them.
    give_ways_ = std::make_shared<GiveWays>();
    message_.body_hold->park([ways = give_ways_] {
      std::vector<std::function<bool()>> calls;
      {
        std::lock_guard lock(ways->mutex);
        ways->ran = true;
        calls.swap(ways->calls);
      }
      for (auto& call : calls) call();
    });
  }
  {
    std::lock_guard lock(give_ways_->mutex);
    if (!give_ways_->ran) {
      give_ways_->calls.push_back(std::move(give_way));
      return;
    }
  }
  // The park already fired, so a late give_way runs now on the caller's thread.
  give_way();  // it gave way already: so does what comes after
}

std::string Request::take_body() const {
  if (message_.beyond_share) throw beyond_share_fault(*message_.beyond_share);
  return std::move(message_.body);
}

// factor guards the overflow test only; the product uses the raw factor, so a factor of 0 leaves
// the floor alone. A 100 KiB text at factor 8 gives 800 KiB, below the 1 MiB floor, so the limit
// is 1 MiB.
JsonCostMeter Request::body_meter(std::size_t text_size, std::size_t& charged) const {
  const std::size_t factor = std::max<std::size_t>(routing_.json_cost_factor, 1);
  const std::size_t limit =
      std::max(kJsonCostFloor, text_size > SIZE_MAX / factor ? SIZE_MAX : text_size * routing_.json_cost_factor);
  JsonCostMeter meter;
  meter.charge = [this, limit, text_size, &charged](std::size_t total, std::size_t) {
    if (total > limit) {
      throw HttpError(413, "JSON body too costly to read (over " + std::to_string(limit) + " bytes once parsed)");
    }
    // The text and the tree are held at once until the text is let go of:
    // the body's hold grows to both (room it holds beyond its bytes, from
    // its last reads, serves first).
    if (total > charged) {
      if (message_.body_hold) {
        const std::size_t share = message_.body_hold->share();
        // The overflow-safe form of text_size + total > share: with a 4 MiB share, a 1 MiB text
        // and a 3.5 MiB tree fail.
        if (total > share || text_size > share - total) throw parsed_beyond_share_fault(share, text_size, total);
        if (!message_.body_hold->hold_at_least(text_size + total))
          throw busy_fault(kBodiesBusyText);
      }
      // charged only rises, so the hold grows only at new peaks of the tree's cost.
      charged = total;
    }
  };
  return meter;
}

Json Request::parse_json_body(std::string_view text) const {
  std::size_t charged = 0;
  return parse_json(text, body_meter(text.size(), charged));
}

Json Request::parse_json_body_taking(std::string&& text) const {
  std::size_t charged = 0;
  const std::size_t size = text.size();
  std::string held = std::move(text);
  Json tree = parse_json_taking(held, body_meter(size, charged));
  // Not taken over by a string of the tree: the text goes now.
  if (!held.empty()) {
    std::string().swap(held);
    let_go_of(size);
  }
  return tree;
}

std::string Request::take_body_text(std::string_view name) const {
  Json& model = routing_.body_model;
  if (!model.is_object()) return {};
  const auto it = model.find(name);
  if (it == model.end() || !it->is_string()) return {};
  std::string text = std::move(it->get_ref<std::string&>());
  *it = std::string();
  return text;
}

void Request::hold_also(std::size_t bytes) const {
  BodyBudgetHold* hold = message_.body_hold.get();
  if (!hold || bytes == 0) return;
  const std::size_t held = hold->held();
  const std::size_t share = hold->share();
  // The overflow-safe form of held + bytes > share.
  if (bytes > share || held > share - bytes) throw held_beyond_share_fault(share, held, bytes);
  if (!hold->hold_at_least(held + bytes))
    throw busy_fault(kBodiesBusyText);
}

void Request::let_go_of(std::size_t bytes) const {
  BodyBudgetHold* hold = message_.body_hold.get();
  if (!hold || bytes == 0) return;
  const std::size_t held = hold->held();
  // Clamped at zero: held 100 with bytes 150 shrinks to 0.
  hold->shrink_to(held > bytes ? held - bytes : 0);
}

std::string_view Request::fetched(const std::string& url, const net::FetchPolicy& policy,
                                  const net::FetchOptions& options) const {
  // On the run after the fetch, the stored bytes or failure are given whatever url is passed now.
  std::shared_ptr<UrlFetch>& fetch = message_.fetch;
  if (fetch && fetch->done) {
    if (fetch->failure) std::rethrow_exception(fetch->failure);
    return fetch->bytes.view();
  }
  fetch = std::make_shared<UrlFetch>();
  fetch->url = url;
  fetch->policy = policy;
  fetch->options = options;
  if (message_.fetch_apart) throw FetchFirst{};
  // A request made by hand: here and now.
  fetch->done = true;
  try {
    fetch->bytes = FetchedBytes(net::fetch_checked(net::check_fetch_url(url, policy), options));
  } catch (...) {
    fetch->failure = std::current_exception();
    throw;
  }
  return fetch->bytes.view();
}

Json Request::json_object() const {
  Json value;
  try {
    value = parse_json_body(message_.body);
  } catch (const ValueError& e) {
    throw HttpError(400, std::string("Invalid JSON body: ") + e.what());
  }
  if (!value.is_object()) throw HttpError(400, "Request body must be a JSON object");
  return value;
}

Caller Request::caller() const {
  Caller caller;
  caller.client = client();
  caller.name = client_host().empty() ? "unknown" : client_host();
  const std::shared_ptr<ClientPresence> presence = message_.presence;
  // The closures copy the presence pointer and keep it alive; give_way captures this, so the
  // request must outlive the work.
  caller.gone = [presence] { return presence->gone(); };
  caller.on_gone = [presence](std::function<void()> callback) { presence->on_gone(std::move(callback)); };
  caller.give_way = [this](std::function<bool()> give_way) { on_give_way(std::move(give_way)); };
  return caller;
}

}  // namespace zantrel::web
