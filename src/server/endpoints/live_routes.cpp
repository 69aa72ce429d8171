// The system endpoints: recent log (GET /api/logs), the live event stream
// (GET /api/events), the recognition pool's size (GET and PUT
// /api/threads) and the settings view (GET /api/config).
#include <algorithm>
#include <chrono>
#include <mutex>

#include "server/core/recognition_pool.h"
#include "server/core/server_log.h"
#include "server/core/server_state.h"
#include "server/endpoints/live_support.h"
#include "server/endpoints/registry.h"
#include "settings/secrets.h"

namespace zantrel::server {
namespace {

using namespace std::chrono_literals;

// How often an event stream sends what its queue gathered.
constexpr auto kDrainInterval = 500ms;

web::Response logs(const web::Request& r) {
  const int64_t limit = std::clamp<int64_t>(r.integer("limit").value_or(100), 1, LogRing::capacity);
  Json answer = Json::array();
  for (const LogEntry& entry : state.log_queue.last(static_cast<std::size_t>(limit)))
    answer.push_back(entry.to_json());
  return web::Response::json(std::move(answer));
}

// One client's stream, pulled by the server's event loop every interval
// (no thread waits for it): the connected frame, then every record that
// reached its queue since the last pull, as one chunk. The queue joins the
// subscriber list at the first pull and leaves it when the stream ends,
// however it ends (the source is destroyed then).
class EventFollower {
 public:
  EventFollower() = default;
  EventFollower(const EventFollower&) = delete;
  EventFollower& operator=(const EventFollower&) = delete;
  ~EventFollower() {
    if (queue_) unsubscribe(queue_);
  }

  web::StreamStep pull(std::string& out) {
    if (!queue_) {
      queue_ = subscribe();
      out = "event: connected\ndata: {}\n\n";
    }
    for (const LiveRecord& record : queue_->drain()) {
      out += "data: ";
      out += dump_compact(*record);
      out += "\n\n";
    }
    return web::StreamStep::wait;
  }

 private:
  std::shared_ptr<Subscriber> queue_;
};

web::Response events(const web::Request&) {
  auto follower = std::make_shared<EventFollower>();
  web::Response answer = web::Response::pull_stream(
      "text/event-stream", [follower](std::string& out) { return follower->pull(out); }, kDrainInterval);
  answer.set_header("Cache-Control", "no-cache");
  answer.set_header("X-Accel-Buffering", "no");
  return answer;
}

web::Response get_threads(const AppScope& app) {
  const std::shared_ptr<RecognitionPool> pool = executor.load();
  Json answer = Json::object();
  answer["threads"] = app.threads.load();
  answer["active"] = pool ? pool->queued() : 0;
  return web::Response::json(std::move(answer));
}

web::Response set_threads(const web::Request& r, AppScope& app) {
  const int64_t count = r.integer("count").value_or(0);
  if (count < 1 || count > 32) throw web::HttpError(400, "Thread count must be between 1 and 32");

  static std::mutex resizing;  // one resize at a time, so `previous` is the count it replaced
  std::lock_guard lock(resizing);
  const int previous = app.threads.load();
  // The new pool takes jobs at once; the old one finishes what it holds.
  executor.resize(static_cast<int>(count));
  state.config.update([&](settings::ServerConfig& config) {
    Json& server = config.tree()["server"];
    if (server.is_null()) server = Json::object();
    if (server.is_object()) server["threads"] = count;
  });
  app.threads = static_cast<int>(count);
  add_log("Thread pool resized: " + std::to_string(previous) + " -> " + std::to_string(count), "info");

  Json answer = Json::object();
  answer["threads"] = count;
  answer["previous"] = previous;
  return web::Response::json(std::move(answer));
}

}  // namespace

void register_system_routes(web::RouteTable& routes, AppScope& app) {
  routes.add({.method = "GET",
              .path = "/api/logs",
              .name = "logs",
              .tags = {"System"},
              .params = {web::query("limit", web::ParamType::integer, 100)},
              .handler = logs});
  routes.add({.method = "GET",
              .path = "/api/events",
              .name = "sse_events",
              .tags = {"System"},
              .answer = web::Answer::other,
              .handler = events});
  routes.add({.method = "GET",
              .path = "/api/threads",
              .name = "get_threads",
              .tags = {"System"},
              .handler = [&app](const web::Request&) { return get_threads(app); }});
  routes.add({.method = "PUT",
              .path = "/api/threads",
              .name = "set_threads",
              .tags = {"System"},
              .params = {web::required_query("count", web::ParamType::integer)},
              .handler = [&app](const web::Request& r) { return set_threads(r, app); }});
}

void register_config_routes(web::RouteTable& routes) {
  routes.add({.method = "GET",
              .path = "/api/config",
              .name = "get_config",
              .tags = {"System"},
              .handler = [](const web::Request&) {
                return web::Response::json(settings::masked_settings(state.config.copy().tree()));
              }});
}

}  // namespace zantrel::server
