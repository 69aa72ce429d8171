#pragma once
// Region names as people write them (country codes, country names, region
// names, API codes) turned into the six API region codes and the internal
// region names the recognisers take.
#include <optional>
#include <string>

namespace zantrel::regions {

// The API region code ("eup", "na", "kr", "cn", "jp", "univ") of a region
// written in any letter case, with or without spaces, hyphens and
// underscores. No value means "univ". Throws ValueError for an unknown
// region, naming it as given.
std::string normalize_region_alias(const std::optional<std::string>& region);

// The same as normalize_region_alias.
std::string to_api_region(const std::optional<std::string>& region);

// The internal region name ("euplus", "na", "korea", "china", "japan",
// "univ") of the region's API code; fails as normalize_region_alias does.
std::string to_internal_region(const std::optional<std::string>& region);

}  // namespace zantrel::regions
