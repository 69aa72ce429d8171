#pragma once
// Who asks for work that may wait in a queue: the key of its share of the
// queues, its name for the log, whether it has gone, a way to hear when it
// goes, and a way for its queued work to give way to another client's.
// The web layer makes one from a request (web::Request::caller()); the
// recognition service and the MCP tools take it.
#include <functional>
#include <string>

namespace zantrel {

struct Caller {
  // The key of its share (web::Request::client(): its address, IPv6
  // grouped by prefix).
  std::string client = "unknown";
  // The requester the log lines name (its address, "mcp-agent").
  std::string name = "unknown";
  // Whether it has gone, and a way to hear when it goes (both may be empty:
  // never). on_gone's callback may run on any thread and must not block.
  std::function<bool()> gone;
  std::function<void(std::function<void()>)> on_gone;
  // Told how its queued work gives way (web::Request::on_give_way), so that
  // the memory it holds for that work may go to another client's; empty:
  // never.
  std::function<void(std::function<bool()>)> give_way;
};

}  // namespace zantrel
