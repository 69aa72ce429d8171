/*
 * Forwards extract_archive to the separately loaded archive module. The exported entry point is
 * looked up once, on the first call, and then called with the arguments unchanged.
 */
#include "installer/archive.h"

#include "common/module.h"

namespace zantrel::installer {

ExtractSummary extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                               const ExtractPolicy& policy) {
  using Entry = ExtractSummary (*)(const std::filesystem::path&, const std::filesystem::path&, const ExtractPolicy&);
  static const auto entry = reinterpret_cast<Entry>(
      module_symbol(reinterpret_cast<const void*>(&extract_archive), ZANTREL_ARCHIVE_MODULE, "zantrel_installer_extract"));
  return entry(archive, dest, policy);
}

}  // namespace zantrel::installer
