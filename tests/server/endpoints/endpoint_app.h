#pragma once
// A running REST server on 127.0.0.1 for endpoint tests: a temporary HOME,
// the model-service stand-in, services of its own set up as the
// application's start-up does (settings, the recognition queues' bounds,
// recognition pool, store, results folder and its free-space floor, models
// on request) and the route families under test on a real HTTP server.
//
//   EndpointApp app(families::records);
//   auto answer = app.get("/api/history?limit=5");
//   app.services().counters.request_count ...
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../core/core_test_support.h"
#include "fixtures/engine_options.h"
#include "net/http_client.h"
#include "server/app/serving_limits.h"
#include "server/core/recognition_pool.h"
#include "server/core/administration.h"
#include "server/core/services.h"
#include "server/endpoints/registry.h"
#include "server/http/server.h"
#include "server/store/anpr_database.h"

namespace zantrel::server::test {

// Each route family on the services of a test server, given what the
// application gives it.
namespace families {
inline void dashboard(web::RouteTable& r, Services& s) { register_dashboard_routes(r, s.records); }
inline void health(web::RouteTable& r, Services& s) { register_health_routes(r, s.status()); }
inline void region(web::RouteTable& r, Services& s) { register_region_routes(r, s.models, s.admin); }
inline void recognition(web::RouteTable& r, Services& s) {
  register_recognition_routes(r, s.recognition, s.admin.environment().url_fetch);
}
inline void records(web::RouteTable& r, Services& s) {
  register_records_routes(r, s.records, s.counters);
}
inline void mmc(web::RouteTable& r, Services& s) { register_mmc_routes(r, s.mmc, s.admin); }
inline void system(web::RouteTable& r, Services& s) { register_system_routes(r, s.log, s.recognition, s.config); }
inline void health_check(web::RouteTable& r, Services& s) { register_health_check_routes(r, s.status()); }
inline void config(web::RouteTable& r, Services& s) { register_config_routes(r, s.config); }
inline void all(web::RouteTable& r, Services& s) { register_all_routes(r, s); }
}  // namespace families

// How an EndpointApp starts.
struct EndpointAppOptions {
  bool load_models = false;   // serve the v16 pipeline fixtures and load them
  bool with_store = true;     // open server_history.db in the config folder
  int threads = 2;            // recognition pool size
  // Applied to the default settings before anything starts.
  std::function<void(settings::ServerConfig&)> configure{};
  // Changes to the server options (testkit::engine_options: 127.0.0.1, any
  // free port, stated limits), such as CORS, the host check, a limit.
  std::function<void(web::ServerOptions&)> server_options{};
  // ZANTREL_URL_FETCH_ALLOW while the services are made (they read it
  // then); none: unset.
  std::optional<std::string> url_fetch_allow{};
};

class EndpointApp {
 public:
  using Options = EndpointAppOptions;

  using AddRoutes = std::function<void(web::RouteTable&, Services&)>;

  explicit EndpointApp(const AddRoutes& add_routes, Options options = Options()) {
    log_marks().clear();  // another test's log may have had this one's address
    settings::ServerConfig config = settings::get_default_config();
    config["mmc"]["enabled"] = false;
    config["server"]["threads"] = options.threads;
    if (options.configure) options.configure(config);
    {
      const testkit::ScopedEnv allow("ZANTREL_URL_FETCH_ALLOW", options.url_fetch_allow);
      services_ = fresh_services();
    }
    Services& services = *services_;
    services.config.replace(config);
    services.recognition.set_limits(admission_limits(services.config.settings()->server));
    services.recognition.start_workers(options.threads,
                                       std::chrono::seconds(settings::defaults::server::idle_release()));
    const auto dir = home_.zantrel_dir();
    std::filesystem::create_directories(dir / "logs");
    // The default store, and its results folder (~/.zantrel/results), as
    // start-up opens them.
    if (options.with_store) {
      services.records.open_store(dir / "server_history.db");
      services.records.set_results(services.records.choose_results_folders(dir / "server_history.db"));
    } else {
      services.records.set_results(folders_at(dir / "results"));
    }
    std::filesystem::create_directories(dir / "results");
    services.records.start_export_readers(std::chrono::seconds(settings::defaults::server::idle_release()));
    services.records.set_min_free_disk_mb(services.config.settings()->storage.min_free_disk_mb);
    if (options.load_models) {
      serve_v16_pipeline_models(service_);
      services.admin.load_models(services.config.copy());
    }
    web::RouteTable routes;
    add_routes(routes, *services_);
    web::ServerOptions server_options = testkit::engine_options();
    server_options.docs = false;
    if (options.server_options) options.server_options(server_options);
    server_ = std::make_unique<web::Server>(std::move(routes), server_options);
    server_->bind();
    server_->start();
  }

  ~EndpointApp() {
    server_.reset();
    services_->recognition.stop_workers(true);
  }

  int port() const { return server_->port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  Services& services() { return *services_; }
  const testkit::TempHome& home() const { return home_; }
  // The store file of the server, read (and written) as another program
  // would: the server's own store is its records' alone.
  store::ANPRDatabase stored() const { return store::ANPRDatabase(home_.zantrel_dir() / "server_history.db"); }
  testkit::ModelService& models() { return service_; }

  http::Response request(const std::string& method, const std::string& path, std::string body = {},
                         std::vector<std::pair<std::string, std::string>> headers = {}) const {
    http::Request r;
    r.method = method;
    r.url = url(path);
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.read_timeout = std::chrono::seconds(60);
    return http::send(r);
  }
  http::Response get(const std::string& path) const { return request("GET", path); }
  http::Response post_json(const std::string& path, const Json& body) const {
    return request("POST", path, body.dump(), {{"Content-Type", "application/json"}});
  }
  http::Response put_json(const std::string& path, const Json& body) const {
    return request("PUT", path, body.dump(), {{"Content-Type", "application/json"}});
  }

 private:
  testkit::TempHome home_;
  testkit::ModelService service_;
  ServerVariablesUnset unset_;
  std::shared_ptr<Services> services_;
  std::unique_ptr<web::Server> server_;
};

}  // namespace zantrel::server::test
