// The system endpoints: recent log (GET /api/logs), the live event stream
// (GET /api/events) and the recognition pool's size (GET and PUT
// /api/threads).
#include <algorithm>
#include <chrono>

#include "common/errors.h"
#include "server/core/recognition_service.h"
#include "server/core/server_log.h"
#include "server/endpoints/registry.h"
#include "settings/writes.h"

namespace zantrel::server {
namespace {

web::Response logs(const ServerLog& log, const web::Request& r) {
  Json answer = Json::array();
  for (const LogEntry& entry : log.page(r.integer("limit").value_or(ServerLog::kPageFallback)))
    answer.push_back(entry.to_json());
  return web::Response::json(std::move(answer));
}

// One client's stream, pulled by the server's event loop when a record
// reaches its queue (the queue's waker notifies the stream's wake; no
// thread waits for it and no timer polls it): the connected frame, then
// the records that reached its queue since the last pull, as one chunk
// (kPullBytes at most, the next chunk right after).
// The queue joins the subscriber list at the first pull and leaves it when
// the stream ends, however it ends (the source is destroyed then).
class EventFollower {
 public:
  // The records' text one pull gives at most (the rest follows as soon as
  // the socket has taken it): a stream whose client does not read holds
  // at most about this much besides what its socket holds.
  static constexpr std::size_t kPullBytes = 16 * 1024;

  EventFollower(ServerLog& log, std::shared_ptr<web::StreamWake> wake) : log_(log), wake_(std::move(wake)) {}
  EventFollower(const EventFollower&) = delete;
  EventFollower& operator=(const EventFollower&) = delete;
  ~EventFollower() {
    if (queue_) unsubscribe(log_, queue_);
  }

  web::StreamStep pull(std::string& out) {
    if (!queue_) {
      queue_ = subscribe(log_, [wake = wake_] { wake->notify(); });
      out = "event: connected\ndata: {}\n\n";
    }
    bool more = false;
    for (const auto& record : queue_->drain_texts(kPullBytes, more)) {
      out += "data: ";
      out += record->text;
      out += "\n\n";
    }
    return more ? web::StreamStep::more : web::StreamStep::wait;
  }

 private:
  ServerLog& log_;
  const std::shared_ptr<web::StreamWake> wake_;
  std::shared_ptr<Subscriber> queue_;
};

web::Response events(ServerLog& log, const web::Request&) {
  auto wake = std::make_shared<web::StreamWake>();
  auto follower = std::make_shared<EventFollower>(log, wake);
  web::Response answer = web::Response::pull_stream(
      "text/event-stream", [follower](std::string& out) { return follower->pull(out); }, std::move(wake));
  answer.set_header("Cache-Control", "no-cache");
  answer.set_header("X-Accel-Buffering", "no");
  return answer;
}

web::Response get_threads(const settings::LiveSettings& config, const Recognition& recognition) {
  Json answer = Json::object();
  answer["threads"] = config.settings()->server.threads.get();
  // Pictures waiting for a recognition worker.
  answer["active"] = recognition.queues().pictures_waiting();
  return web::Response::json(std::move(answer));
}

web::Response set_threads(Recognition& recognition, const web::Request& r) {
  const int64_t count = r.integer("count").value_or(0);
  int previous = 0;
  try {
    previous = recognition.resize_workers(count);
  } catch (const ValueError& e) {
    throw web::HttpError(400, e.what());
  }
  Json answer = Json::object();
  answer["threads"] = count;
  answer["previous"] = previous;
  return web::Response::json(std::move(answer));
}

}  // namespace

void register_system_routes(web::RouteTable& routes, ServerLog& log, Recognition& recognition,
                            const settings::LiveSettings& config) {
  const Recognition& reading = recognition;
  routes.add({.method = "GET",
              .path = "/api/logs",
              .name = "logs",
              .tags = {"System"},
              .params = {web::query("limit", web::ParamType::integer, ServerLog::kPageFallback)},
              .handler = [&log](const web::Request& r) { return logs(log, r); }});
  routes.add({.method = "GET",
              .path = "/api/events",
              .name = "sse_events",
              .tags = {"System"},
              .answer = web::Answer::other,
              .other_answers = {{503,
                                 "Too many event streams (of this client address, or in all). Send the request "
                                 "again after Retry-After seconds.",
                                 true}},
              .handler = [&log](const web::Request& r) { return events(log, r); }});
  routes.add({.method = "GET",
              .path = "/api/threads",
              .name = "get_threads",
              .tags = {"System"},
              .handler = [&config, &reading](const web::Request&) { return get_threads(config, reading); }});
  routes.add({.method = "PUT",
              .path = "/api/threads",
              .name = "set_threads",
              .tags = {"System"},
              .params = {web::required_query("count", web::ParamType::integer)},
              .other_answers = {{400, "count is not between " + std::to_string(settings::kFewestThreads) + " and " +
                                          std::to_string(settings::kMostThreads) + "; the pool stays as it was."}},
              .handler = [&recognition](const web::Request& r) { return set_threads(recognition, r); }});
}

}  // namespace zantrel::server
