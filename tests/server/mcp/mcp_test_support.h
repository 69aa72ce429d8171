#pragma once
// Shared set-up of the MCP tests: the application test fixture (temporary
// HOME, model-service stand-in, state put back) and the MCP answers read
// back: a tool call's single text item, an event-stream answer's message.
#include <gtest/gtest.h>

#include <string>

#include "../app/app_test_support.h"
#include "common/json.h"

namespace zantrel::server::test {

// The JSON message of an answer that is exactly one "event: message" frame.
inline Json sse_message(const std::string& body) {
  const std::string head = "event: message\ndata: ";
  EXPECT_EQ(body.rfind(head, 0), 0u) << body;
  EXPECT_TRUE(body.size() > head.size() + 2 && body.compare(body.size() - 2, 2, "\n\n") == 0) << body;
  const std::string data = body.substr(head.size(), body.find('\n', head.size()) - head.size());
  EXPECT_EQ(head.size() + data.size() + 2, body.size()) << "more than one frame: " << body;
  return parse_json(data);
}

// The answer a tool call's content carries: one text item holding JSON (and
// at most a note after it, see tool_note).
inline Json tool_answer(const Json& content) {
  EXPECT_TRUE(content.is_array() && (content.size() == 1 || content.size() == 2)) << content.dump();
  if (!content.is_array() || content.empty()) return nullptr;
  EXPECT_EQ(content[0]["type"], "text");
  const std::string& text = content[0]["text"].get_ref<const std::string&>();
  // Compact, ASCII only.
  for (unsigned char c : text) EXPECT_LT(c, 0x80) << text;
  const Json answer = parse_json(text);
  EXPECT_EQ(text, dump_compact(answer));
  return answer;
}

// The plain-text note after a tool's answer ("" when there is none).
inline std::string tool_note(const Json& content) {
  if (!content.is_array() || content.size() < 2) return "";
  EXPECT_EQ(content.size(), 2u) << content.dump();
  EXPECT_EQ(content[1]["type"], "text");
  return content[1]["text"].get<std::string>();
}

}  // namespace zantrel::server::test
