#include "server/core/model_slots.h"

namespace zantrel::server {

void OcrCache::put(const std::string& region, std::shared_ptr<Recogniser> recogniser) {
  std::lock_guard lock(mutex_);
  for (auto& [key, value] : entries_)
    if (key == region) {
      value.swap(recogniser);
      return;  // the replaced one is released after the lock
    }
  entries_.emplace_back(region, std::move(recogniser));
}

void OcrCache::clear() {
  decltype(entries_) old;
  std::lock_guard lock(mutex_);
  old.swap(entries_);
}

std::size_t OcrCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<std::string> OcrCache::regions() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

std::shared_ptr<Recogniser> OcrCache::get(const std::string& region) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e.first == region) return e.second;
  return nullptr;
}

}  // namespace zantrel::server
