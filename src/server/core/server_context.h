#pragma once
// Everything a running server shares between its requests, its threads and
// its start-up and shut-down: the server state, the log's live-event
// subscribers, the recognition pool and admission, the health monitor, the
// MCP session manager and the locks that order administrative work. The
// application owns one; route registration, the recognition service, model
// loading, the vehicle-attribute engine, the MCP tools and the log take it
// as their first argument. Tests build a fresh one per test.
//
//   auto ctx = std::make_shared<ServerContext>();
//   init_models(*ctx, config);
//   RequestSnapshot models = ctx->state.snapshot();
//   add_log(*ctx, "Models loaded successfully!", "success");
//
// Lifetime: the application holds the context by a shared pointer, and so
// does every thread that may outlive the application's shut-down (the health
// monitor's, while a reload runs), so no thread ever touches a destroyed one.
// Route handlers and recognition jobs hold a plain reference: they end
// before the application is shut down.
//
// Concurrency: every member may be used from any thread; see each type.
#include <memory>
#include <mutex>

#include "server/core/mmc_engine.h"
#include "server/core/recognition_admission.h"
#include "server/core/recognition_pool.h"
#include "server/core/server_log.h"
#include "server/core/server_state.h"
#include "server/core/shared_slot.h"

namespace zantrel::server {

// Stand-in types of the MCP endpoint, defined by the MCP bridge.
class McpSessionManager;
class McpSessionContext;
class HealthMonitor;

class ServerContext {
 public:
  ServerContext();
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  // Models, client, store, counters, settings and log ring.
  ServerState state;
  // Live-event subscribers of the log and of watchlist alerts.
  SubscriberList subscribers;
  // Rate limits of log lines a client can cause (add_client_log).
  ClientLineLimits client_lines;
  // The recognition queues (each client's own, served in turn), shared by
  // the REST routes and the MCP tools; they run pictures on `executor`.
  RecognitionAdmission admission;
  // The recognition pool; empty until the application creates one.
  ExecutorSlot executor;
  // How a local vehicle-attribute client is built (tests put a stand-in here).
  Synchronized<LocalMmcFactory> local_mmc_factory;
  // The health monitor started by the application, or none.
  SharedSlot<HealthMonitor> health_monitor;
  // The MCP endpoint's session manager and its running context, or none.
  SharedSlot<McpSessionManager> mcp_session_mgr;
  SharedSlot<McpSessionContext> mcp_ctx;

  // Serialises region switches of the shared recogniser (and nothing else).
  std::mutex ocr_cache_lock;
  // Serialises model loading, vehicle-attribute client set-up and every
  // administrative sequence built on them (model switch, back-end switch,
  // the health monitor's reload). Re-entrant, so such a sequence may hold it
  // around init_models and _init_mmc, which take it themselves. Requests and
  // health checks never take it.
  std::recursive_mutex admin_mutex;
  // One recognition-pool resize at a time (PUT /api/threads), so the count
  // it answers as replaced is the one it replaced.
  std::mutex threads_resize;

  // The few threads that read history export pages off the event loop,
  // started on first use and shared by every export.
  RecognitionPool& export_readers();

 private:
  std::once_flag export_readers_once_;
  std::unique_ptr<RecognitionPool> export_readers_;
};

// The recognition workers as the live settings hold them (PUT /api/threads
// changes them there and tells the pool).
inline int configured_threads(const ServerContext& ctx) { return ctx.state.config.settings()->server.threads.get(); }

// The pixels one batch request may have, all its pictures together
// (server.batch_megapixels).
inline int64_t batch_pixels(const ServerContext& ctx) {
  return int64_t{ctx.state.config.settings()->server.batch_megapixels.get()} * 1'000'000;
}

}  // namespace zantrel::server
