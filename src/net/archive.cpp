/*
 * Forwards extraction to the archive module's exported C entry, looked up once through
 * module_symbol on first use, and computes the default unpack bound.
 */
#include "net/archive.h"

#include "common/module.h"

namespace zantrel::net {

std::uint64_t default_unpack_limit(std::uint64_t archive_bytes) {
  // The comparison uses division, so the multiplication cannot overflow: 100 MiB gives 1000 MiB,
  // while 300 MiB reaches the 2 GiB cap.
  return archive_bytes >= kMaxUnpackedBytes / kUnpackRatio ? kMaxUnpackedBytes : archive_bytes * kUnpackRatio;
}

ExtractSummary extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                               const ExtractPolicy& policy, const std::string& name) {
  using Entry = void (*)(const std::filesystem::path&, const std::filesystem::path&, const ExtractPolicy&,
                         const std::string&, ExtractSummary*);
  static const auto entry = reinterpret_cast<Entry>(
      module_symbol(reinterpret_cast<const void*>(&extract_archive), ZANTREL_ARCHIVE_MODULE, "zantrel_extract_archive"));
  ExtractSummary summary;
  entry(archive, dest, policy, name, &summary);
  return summary;
}

}  // namespace zantrel::net
