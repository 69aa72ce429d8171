// GET / (the dashboard page) and GET /api/images/{filename} (saved images).
#include <cstdlib>
#include <dlfcn.h>

#include <system_error>

#include "common/errors.h"
#include "common/files.h"
#include "common/unicode.h"
#include "server/core/records.h"
#include "server/endpoints/dashboard_support.h"
#include "server/endpoints/registry.h"

namespace fs = std::filesystem;

namespace zantrel::server {

const std::string_view kDashboardFallback =
    "<h1>Zantrel ANPR Server</h1><p>Dashboard template not found. API available at <a href='/docs'>/docs</a></p>";

// Finds the file this function was loaded from through dladdr, and returns an empty path if dladdr
// fails. If canonical fails, it uses the absolute, unresolved path instead.
fs::path server_module_dir() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&server_module_dir), &info) == 0 || !info.dli_fname) return {};
  std::error_code ec;
  fs::path file = fs::canonical(info.dli_fname, ec);
  if (ec) file = fs::absolute(info.dli_fname, ec);
  return file.parent_path();
}

std::vector<fs::path> dashboard_places(const fs::path& module_dir) {
  return {module_dir / "server" / "templates" / "dashboard.html", module_dir / "templates" / "dashboard.html",
          module_dir.parent_path() / "share" / "zantrel" / "dashboard.html"};
}

std::string dashboard_page(const fs::path& module_dir) {
  for (const fs::path& place : dashboard_places(module_dir)) {
    std::error_code ec;
    // A place that is missing or cannot be checked is skipped, but a file that is found and cannot
    // be read, or is not UTF-8, throws instead of trying the next place.
    if (!fs::exists(place, ec)) continue;
    std::string page = read_file(place);
    if (!is_valid_utf8(page)) throw ValueError(place.string() + " is not UTF-8 text");
    return page;
  }
  // Reached only when none of the places exists, giving a page that points to /docs.
  return std::string(kDashboardFallback);
}

void register_dashboard_routes(web::RouteTable& routes, const Records& records) {
  // The module folder is found once, at registration, but the page is read again on every request,
  // so an edited template shows without a restart.
  routes.add({.method = "GET",
              .path = "/",
              .name = "dashboard",
              .answer = web::Answer::html,
              .handler = [module_dir = server_module_dir()](const web::Request&) {
                return web::Response::html(dashboard_page(module_dir));
              }});

  routes.add({.method = "GET",
              .path = "/api/images/{filename}",
              .name = "serve_image",
              .tags = {"Images"},
              .params = {web::path_param("filename")},
              .answer = web::Answer::other,
              .other_answers = {{404, "No saved image of this name (or no folder for saved images)."}},
              .handler = [&records](const web::Request& r) {
                std::optional<fs::path> file;
                try {
                  // A missing filename becomes the empty name, which is passed on to saved_image.
                  file = records.saved_image(r.text("filename").value_or(""));
                } catch (const NoImageStorage& e) {
                  // Having no folder for saved images answers 404, the same as a missing image,
                  // carrying the exception's message.
                  throw web::HttpError(404, e.what());
                }
                if (!file) throw web::HttpError(404, "Image not found");
                std::string bytes;
                try {
                  bytes = read_file(*file);
                } catch (const FileError&) {
                  throw web::HttpError(404, "Image not found");  // removed meanwhile
                }
                // Served as JPEG, whatever the file's name ends with.
                return web::Response::bytes(std::move(bytes), "image/jpeg");
              }});
}

}  // namespace zantrel::server
