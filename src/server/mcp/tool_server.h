#pragma once
// The MCP tool server "zantrel-anpr": the running server's plate reading,
// region list, status and detection history as five tools.
//
//   auto server = create_mcp_server(ToolServices{recognition, records, log, services.status()});   // once per application
//
// Tools, in order: detect_plate (base64 image), detect_plate_url (an image
// URL, fetched through the URL guard), list_regions, server_status,
// get_history. Every call answers one text content item holding its answer
// as compact ASCII-escaped JSON (dump_compact); a failed call answers
// {"error": text} the same way and is logged on the bridge's logger
// (bridge_log.h), never in the server's log ring, and changes no counter.
// Each call is logged there too; both kinds of line are held to the rate
// limit of the REST routes' client lines (add_client_log).
// get_history answers at most RecordLimits::agent_history's most detections
// (records.h): a larger or a negative limit is held to it, and a second text
// item says so.
//
// The tools are given the services they use (ToolServices): the
// recognition service (detections), the records (get_history), the log (the
// client-line limits of the bridge's lines) and the read-only status view
// (server_status: settings, models, figures, the health monitor's report;
// and the URL policy read at start, for detect_plate_url), read at each
// call. A detection goes through
// submit_recognition as a REST request's does: a place in the queue of the
// caller's client (each client its own, served in turn), a turn on the
// recognition pool, withdrawal when the caller goes, while the calling
// thread waits lending its place to another. Nothing is kept between calls;
// every function here may run on many threads at once.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "server/core/recognition_service.h"
#include "server/core/records.h"
#include "server/core/server_status.h"
#include "server/mcp/mcp_protocol.h"

namespace zantrel::server {

// The protocol library is part of this build.
inline constexpr bool MCP_AVAILABLE = true;

inline constexpr const char* kMcpServerName = "zantrel-anpr";

// A new list of the five tool definitions: name, description, inputSchema.
Json TOOLS();

// What the tools use: the recognition service (detect_plate,
// detect_plate_url), the records (get_history, which reads them only), the
// log (the bridge's lines) and the server's status (server_status). The
// services must outlive what is given them.
struct ToolServices {
  Recognition& recognition;
  const Records& records;
  ServerLog& log;
  ServerStatus status;
};

// A new MCP server named "zantrel-anpr" (version package_version()) with
// list_tools_handler and call_tool_handler registered; null when
// MCP_AVAILABLE is false.
// Its tool calls are told who their request came from (the session manager
// passes Request::caller()) and serve with `services`.
std::shared_ptr<mcp::Server> create_mcp_server(const ToolServices& services);

// Logs "MCP: Tool list requested" (debug) and returns TOOLS().
Json list_tools_handler();

// Logs "MCP: Tool call: NAME" (info), runs the tool and returns the content
// list [{"type": "text", "text": ...}]. Never throws: a failure is logged as
// "MCP tool error: TEXT" (error) and answered as {"error": TEXT}.
// `caller` is who called (its client's share of the recognition queues;
// "unknown" when it names none; its presence).
Json call_tool_handler(const ToolServices& services, const std::string& name, const Json& arguments,
                       const mcp::Caller& caller = {});

// What answering a call of tool `name` may take in memory while it is
// made, before it runs: for get_history, what its rows and their text take
// (Records::agent_history_size, at the limit the records hold the call to); 0 for the
// others, whose answers are small, and for a call that will fail.
std::size_t tool_answer_cost(const ToolServices& services, const std::string& name, const Json& arguments);

// What making the answer to a call of tool `name` costs, for its share of
// the request threads (mcp::Server::ToolWork), told from its arguments
// alone: for get_history the rows it asks for (its limit, or
// RecordLimits::agent_history's most when outside its bounds), at least 1;
// 1 for a call that will fail and for the other tools.
std::size_t tool_work(const std::string& name, const Json& arguments);

// The answer of a tool other than get_history (which call_tool_handler
// answers itself, with its note); throws on any failure. Names are
// compared exactly (case-sensitive); an unknown one, get_history included,
// fails "Unknown tool: NAME".
Json _dispatch_tool(const ToolServices& services, const std::string& name, const Json& arguments,
                    const mcp::Caller& caller = {});

// The recognition result as the detection tools answer it: plates
// (plate_text, confidence and detection_confidence to 2 decimals, bbox to 1
// decimal; integers stay integers), count, and processing_time_ms,
// detector_time_ms, ocr_time_ms (seconds x 1000, 1 decimal). KeyError when a
// plate record lacks ocr, ocr_conf, ltrb_conf or ltrb.
Json _format_detection(const ProcessImageResult& result);

}  // namespace zantrel::server
