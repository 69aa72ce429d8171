/*
 * Forwards extraction to the function that the archive module exports. The function is looked up
 * by name once, on the first call, and kept in a function-local static.
 */
#include "vehicle_attributes/local/archive_extract.h"

#include "common/module.h"

namespace zantrel::mmc_local::detail {

void extract_archive(const std::filesystem::path& archive, ArchiveKind kind, const std::filesystem::path& dest,
                     const std::string& name) {
  using Entry = void (*)(const std::filesystem::path&, ArchiveKind, const std::filesystem::path&, const std::string&);
  static const auto entry = reinterpret_cast<Entry>(
      module_symbol(reinterpret_cast<const void*>(&extract_archive), ZANTREL_ARCHIVE_MODULE, "zantrel_mmc_local_extract"));
  entry(archive, kind, dest, name);
}

}  // namespace zantrel::mmc_local::detail
