#include "server/http/multipart.h"

#include <algorithm>

#include "common/ascii.h"
#include "common/process_heap.h"
#include "common/strings.h"

namespace zantrel::web {
namespace {

constexpr std::size_t kMaxPartHead = 16 * 1024;
// Held-back bytes are completed with at most this much of a new piece at a
// time (enough for any delimiter, a few steps for the largest part head).
constexpr std::size_t kBridge = 4096;

// The parameters of a header value after its first ";": name=value or
// name="value", names lower-cased.
std::vector<std::pair<std::string, std::string>> parameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name = ascii_lower(trim_blanks(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j++]);
      }
      i = value.find(';', j);
    } else {
      const std::size_t end = value.find(';', j);
      v = std::string(trim_blanks(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

// What a part's texts take beyond its record.
std::size_t texts_of(const FormPart& part) {
  std::size_t n = BlockText::memory_of(part.name) + BlockText::memory_of(part.content_type) +
                  BlockText::memory_of(part.content);
  if (part.filename) n += BlockText::memory_of(*part.filename);
  return n;
}

// What the list's records take.
std::size_t records_of(const std::vector<FormPart>& parts) {
  return parts.capacity() == 0 ? 0 : std::max(heap::memory_of_block(parts.data()), parts.capacity() * sizeof(FormPart));
}

}  // namespace

std::size_t form_memory(const std::vector<FormPart>& parts) {
  std::size_t n = records_of(parts);
  for (const FormPart& part : parts) n += texts_of(part);
  return n;
}

void add_part(std::vector<FormPart>& parts, FormPart part, std::size_t limit) {
  if (parts.size() == parts.capacity())
    parts.reserve(std::max(parts.size() + 1, std::min(limit, parts.size() + std::max<std::size_t>(8, parts.size() / 4))));
  parts.push_back(std::move(part));
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const std::string media = ascii_lower(trim_blanks(content_type.substr(0, content_type.find(';'))));
  if (media != "multipart/form-data") return std::nullopt;
  for (auto& [name, value] : parameters(content_type)) {
    if (name == "boundary" && !value.empty() && value.size() <= 200) return value;
  }
  return std::nullopt;
}

MultipartReader::MultipartReader(std::string boundary, std::vector<FormPart>& parts, std::size_t max_parts)
    : delimiter_("--" + std::move(boundary)), marker_("\r\n" + delimiter_), parts_(parts), max_parts_(max_parts) {}

bool MultipartReader::feed(std::string_view data) {
  if (state_ == State::failed) return false;
  if (state_ == State::done) return true;  // the epilogue is ignored
  // Bytes held back from earlier pieces are completed with as little of
  // this one as they need; once what is left of them came from this piece,
  // the piece is read where it lies instead of being copied.
  while (!buffer_.empty() && !data.empty() && running()) {
    const std::size_t take = std::min(data.size(), kBridge);
    buffer_.append(data.substr(0, take));
    data.remove_prefix(take);
    const std::size_t used = run(buffer_);
    const std::size_t left = buffer_.size() - used;
    if (left <= take) {
      data = std::string_view(data.data() - left, data.size() + left);
      buffer_.clear();
    } else {
      buffer_.erase(0, used);
    }
  }
  if (buffer_.empty() && !data.empty() && running()) buffer_.assign(data.substr(run(data)));
  return state_ != State::failed;
}

std::size_t MultipartReader::run(std::string_view bytes) {
  std::size_t used = 0;
  while (step(bytes.substr(used), used)) {
  }
  return used;
}

bool MultipartReader::step(std::string_view rest, std::size_t& used) {
  switch (state_) {
    case State::preamble: {
      const std::size_t at = rest.find(delimiter_);
      if (at == std::string_view::npos) {
        // Keep only what could still begin the delimiter.
        if (rest.size() > delimiter_.size()) used += rest.size() - delimiter_.size();
        return false;
      }
      used += at + delimiter_.size();
      state_ = State::after_boundary;
      return true;
    }
    case State::after_boundary:
      if (rest.size() < 2) return false;
      if (rest.substr(0, 2) == "--") {
        state_ = State::done;
        return false;
      }
      if (rest.substr(0, 2) != "\r\n") {
        state_ = State::failed;
        return false;
      }
      used += 2;
      state_ = State::head;
      return true;
    case State::head: {
      const std::size_t end = rest.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        // The blank line may still begin in the last three bytes.
        if (rest.size() > kMaxPartHead + 3) state_ = State::failed;
        return false;
      }
      if (end > kMaxPartHead || !part_head(rest.substr(0, end))) {
        state_ = State::failed;
        return false;
      }
      used += end + 4;
      state_ = State::content;
      return true;
    }
    case State::content: {
      const std::size_t at = rest.find(marker_);
      if (at == std::string_view::npos) {
        // Everything but a possible start of the marker is content.
        if (rest.size() >= marker_.size()) {
          const std::size_t take = rest.size() - (marker_.size() - 1);
          content_.append(rest.substr(0, take));
          used += take;
        }
        return false;
      }
      // A part that came whole in this piece is made its text at once,
      // with no block taken and given back for it.
      if (content_.empty()) {
        parts_.back().content.assign(rest.substr(0, at));
      } else {
        content_.append(rest.substr(0, at));
        parts_.back().content = content_.take();
      }
      texts_ += BlockText::memory_of(parts_.back().content);
      used += at + marker_.size();
      state_ = State::after_boundary;
      return true;
    }
    case State::done:
    case State::failed:
      return false;
  }
  return false;
}

bool MultipartReader::part_head(std::string_view head) {
  if (parts_.size() >= max_parts_) return false;
  FormPart part;
  bool named = false;
  while (!head.empty()) {
    const std::size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = trim_blanks(line.substr(0, colon));
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (ascii_iequals(name, "Content-Disposition")) {
      if (ascii_lower(trim_blanks(value.substr(0, value.find(';')))) != "form-data") return false;
      for (auto& [key, v] : parameters(value)) {
        if (key == "name") {
          part.name = v;
          named = true;
        } else if (key == "filename") {
          part.filename = v;
        }
      }
    } else if (ascii_iequals(name, "Content-Type")) {
      part.content_type = std::string(value);
    }
  }
  if (!named) return false;
  texts_ += texts_of(part);
  add_part(parts_, std::move(part), max_parts_);
  return true;
}

std::size_t MultipartReader::memory() const {
  return records_of(parts_) + texts_ + content_.footprint() + BlockText::memory_of(buffer_);
}

}  // namespace zantrel::web
