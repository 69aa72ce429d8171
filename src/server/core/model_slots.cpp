#include "server/core/model_slots.h"

#include "common/text_format.h"
#include "common/unicode.h"
#include "server/core/server_log.h"

namespace zantrel::server {

std::string region_for_lookup(std::string_view region) {
  // Characters (code points) counted only as far as the bound.
  std::size_t chars = 0;
  for (const char c : region) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++chars > kMaxRegionChars)
      return escape_controls(region, kMaxRegionChars);
  }
  return std::string(region);
}

void ModelSlots::install(LoadedModels models, std::string region) {
  // Never between a region switch's steps.
  std::lock_guard lock(region_lock_);
  detector_.store(std::move(models.detector));
  recogniser_.store(std::move(models.ocr));
  default_region_.set(std::move(region));
}

void ModelSlots::unload() {
  detector_.reset();
  recogniser_.reset();
}

ModelSlots::RegionChange ModelSlots::switch_region(std::string_view requested) {
  RegionChange change;
  {
    // The recogniser switched and the default region it gives, together:
    // an install never lands between them.
    std::lock_guard lock(region_lock_);
    const std::shared_ptr<Recogniser> ocr = recogniser_.load();
    if (!ocr) throw RecogniserNotLoaded();
    change.previous = default_region_.get();
    const std::string region = region_for_lookup(requested);
    try {
      ocr->set_region(region);
    } catch (const std::exception& e) {
      throw RegionRefused("Failed to set region '" + region + "': " + e.what());
    }
    // The recogniser's region now, or the one asked for when it reports none.
    change.current = ocr->current_region();
    if (change.current.empty()) change.current = region;
    default_region_.set(change.current);
  }
  add_log(log_, "Default region changed: " + change.previous + " -> " + change.current, "success");
  return change;
}

std::shared_ptr<ocr::PinnedRegionReader> ModelSlots::reader_for(const std::shared_ptr<Recogniser>& recogniser,
                                                                 const std::optional<std::string>& region) {
  if (!recogniser) throw RuntimeError("Not initialized");
  // The snapshot comes first: the comparison and the reading use the same one.
  auto reader = recogniser->pin_region();
  if (!region || region->empty()) return reader;
  const std::string asked = region_for_lookup(*region);
  std::string current = reader->current_region();
  if (current.empty()) current = default_region_.get();
  if (unicode_strip(unicode_lower(asked)) == current) return reader;
  std::lock_guard lock(region_lock_);
  return recogniser->set_region_pinned(asked);
}

std::shared_ptr<ocr::PinnedRegionReader> ModelSlots::reader_for(const std::optional<std::string>& region) {
  return reader_for(recogniser_.load(), region);
}

}  // namespace zantrel::server
