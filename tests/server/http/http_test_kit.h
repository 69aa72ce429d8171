#pragma once
// Shared pieces of the route-layer tests: a server on 127.0.0.1 with a small
// route table, a client, and a raw socket exchange for protocol details.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "fixtures/engine_options.h"
#include "net/http_client.h"
#include "server/http/server.h"

namespace zantrel::web::testing {

// What the test routes saw of their streams.
struct StreamLog {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};  // producer returned
};

// The test table: a miniature of the real one (see http_test_kit.cpp).
RouteTable test_routes(std::shared_ptr<StreamLog> streams = nullptr);

// Options with every limit stated (fixtures/engine_options.h).
using testkit::engine_options;

// A started server on 127.0.0.1 (or options.host) at a free port.
std::unique_ptr<Server> start_server(RouteTable routes, ServerOptions options = engine_options());

std::string url(const Server& server, const std::string& target);

// One request through the project's HTTP client.
http::Response request(const Server& server, const std::string& method, const std::string& target,
                       std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {});

// A TCP connection to 127.0.0.1:port; -1 when it fails.
int connect_to(int port);

// Polls `cond` every 10 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Sends `bytes` as is and reads until the server closes or `wait_ms` pass
// without data.
std::string raw_exchange(int port, const std::string& bytes, int wait_ms = 2000);

// A multipart/form-data body; parts are (name, filename or "", content).
struct Part {
  std::string name, filename, content, content_type = "application/octet-stream";
};
std::string multipart_body(const std::vector<Part>& parts, const std::string& boundary = "XyZ-boundary");

}  // namespace zantrel::web::testing
