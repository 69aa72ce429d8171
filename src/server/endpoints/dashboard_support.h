#pragma once
// Pieces of the dashboard endpoint that stand apart from HTTP, so they can
// be checked on their own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace zantrel::server {

// ---------------------------------------------------------------- dashboard

// The folder holding the server application's libraries (the one this code
// is loaded from: anpr_webapp and anpr_endpoints sit side by side, in the
// build tree's lib/ as in a release's lib/).
std::filesystem::path server_module_dir();

// Where the dashboard page is looked for, in order, relative to the
// libraries' folder:
//   server/templates/dashboard.html
//   templates/dashboard.html
//   ../share/zantrel/dashboard.html   (a release's data folder; the build
//                                      tree copies the page to the same
//                                      place, build/share/zantrel/)
std::vector<std::filesystem::path> dashboard_places(const std::filesystem::path& module_dir);

// The page shown when no dashboard file is found.
extern const std::string_view kDashboardFallback;

// The first dashboard file found, read anew, or the fallback page.
// ValueError when the file found is not UTF-8; FileError when it cannot be
// read.
std::string dashboard_page(const std::filesystem::path& module_dir);

}  // namespace zantrel::server
