/*
 * Implements the locked parts of the server state: the table of recognisers by region, the
 * vehicle-attribute quota mark and its figures, and the snapshot a request takes. Each OcrCache
 * and MmcQuota method holds its object's mutex for its whole body, so a reader sees an entry list
 * or a pair of figures as a single write left it.
 */
#include "server/core/server_state.h"

#include <algorithm>

#include "common/clock.h"
#include "common/timestamps.h"
#include "common/version.h"

namespace zantrel::server {

// ---------------------------------------------------------------- recogniser cache

void OcrCache::put(const std::string& region, std::shared_ptr<Recogniser> recogniser) {
  std::lock_guard lock(mutex_);
  // A linear search keeps the first-recorded order: a known region keeps its place and only its
  // recogniser changes.
  for (auto& [key, value] : entries_)
    if (key == region) {
      value.swap(recogniser);
      return;  // the replaced one is released after the lock
    }
  entries_.emplace_back(region, std::move(recogniser));
}

void OcrCache::clear() {
  // old is declared before the lock, so it is destroyed after the lock_guard and the recognisers
  // are released with no lock held.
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
  // An unknown region gives null; a found recogniser is returned as a shared pointer the caller
  // holds.
  return nullptr;
}

// ---------------------------------------------------------------- quota

std::string MmcQuota::local_date() { return iso_now().substr(0, 10); }

bool MmcQuota::exhausted(const std::string& today) const {
  std::lock_guard lock(mutex_);
  // A mark set on another date reads as false without being cleared.
  return exhausted_on_ && *exhausted_on_ == today;
}

void MmcQuota::mark_exhausted(const std::string& today) {
  std::lock_guard lock(mutex_);
  exhausted_on_ = today;
}

void MmcQuota::clear_exhausted() {
  std::lock_guard lock(mutex_);
  exhausted_on_.reset();
}

MmcQuota::Figures MmcQuota::figures() const {
  std::lock_guard lock(mutex_);
  return figures_;
}

void MmcQuota::set_figures(Json calls_today, Json daily_limit) {
  // Calls 150 under a limit of 200 clear the mark. Calls 200 of 200, a limit of 0 or a figure that
  // is not a number leave the mark as it is.
  const bool calls_left = calls_today.is_number() && daily_limit.is_number() &&
                          daily_limit.get<double>() > 0 && calls_today.get<double>() < daily_limit.get<double>();
  std::lock_guard lock(mutex_);
  figures_ = Figures{std::move(calls_today), std::move(daily_limit)};
  if (calls_left) exhausted_on_.reset();
}

// ---------------------------------------------------------------- state

ServerState::ServerState() : start_time(wall_seconds()) {}

RequestSnapshot ServerState::snapshot() const {
  return RequestSnapshot{detector.load(), ocr.load(), mmc.load(), db.load()};
}

// The package version text (a constant).
const std::string _pkg_version = package_version();

}  // namespace zantrel::server
