// The dashboard page (where it is found, read anew, the fallback) and the
// saved-image route (only regular files inside the images folder).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/errors.h"
#include "endpoint_app.h"
#include "fixtures/errors.h"
#include "server/core/detection_images.h"
#include "server/endpoints/dashboard_support.h"
#include "server/endpoints/registry.h"

namespace fs = std::filesystem;

namespace zantrel::server::test {
namespace {

// Pages are looked for under lib/server/templates, then lib/templates, then share/zantrel beside
// lib's parent, and the built-in fallback is used when none is there.
TEST(Dashboard, PlacesInOrderThenTheFallback) {
  testkit::TempDir root;
  const fs::path lib = root / "lib";
  fs::create_directories(lib);
  // An empty tree has no page anywhere, so the fallback is served.
  EXPECT_EQ(dashboard_page(lib), kDashboardFallback);

  struct Step {
    fs::path file;
    std::string page;
  } steps[] = {
      // Each later step adds a place that is looked at earlier.
      {root / "share" / "zantrel" / "dashboard.html", "<p>release copy</p>"},
      {lib / "templates" / "dashboard.html", "<p>templates</p>"},
      {lib / "server" / "templates" / "dashboard.html", "<p>server templates \xE2\x9C\x93</p>"},
  };
  // Each write goes to a place searched earlier than the one before, so it takes over at once.
  for (const auto& s : steps) {
    testkit::write_file(s.file, s.page);
    EXPECT_EQ(dashboard_page(lib), s.page);
  }
  // Read anew every time.
  testkit::write_file(steps[2].file, "<p>edited</p>");
  // The file is read again on each call, so an edit shows without a restart.
  EXPECT_EQ(dashboard_page(lib), "<p>edited</p>");
  testkit::write_file(steps[2].file, "<p>\xFF</p>");
  // A byte that can't start UTF-8 makes reading the page fail with ValueError instead of serving
  // it.
  EXPECT_EQ(testkit::failure_of([&] { dashboard_page(lib); }).kind, "ValueError");
}

TEST(Dashboard, ServedFromTheBuildTreeAsHtml) {
  EndpointApp app(families::dashboard);
  const http::Response page = app.get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Zantrel ANPR Dashboard</title>"), std::string::npos);
  // Self-contained: nothing is fetched from another site.
  EXPECT_EQ(page.body.find("http://"), std::string::npos);
  EXPECT_EQ(page.body.find("https://"), std::string::npos);
  EXPECT_EQ(page.body.find("//cdn"), std::string::npos);
}

TEST(SavedImages, OnlyRegularFilesInTheImagesFolder) {
  EndpointApp app(families::dashboard);
  const fs::path results = *app.services().records.results_dir();
  const fs::path images = results / "images";
  // The length is given so the string keeps the bytes after its embedded zero byte.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0 not really a jpeg \x00\x01", 24);
  testkit::write_file(images / "7_thumb.jpg", jpeg);
  testkit::write_file(results / "secret.txt", "outside the images folder");
  testkit::write_file(app.home().zantrel_dir() / "server_config.yaml", "server: {}\n");
  fs::create_directories(images / "folder");
  // The link sits inside the images folder but points outside it; like the pipe and the subfolder,
  // it is refused because it is not a regular file.
  fs::create_symlink(results / "secret.txt", images / "link.jpg");
  ASSERT_EQ(::mkfifo((images / "pipe.jpg").c_str(), 0600), 0);

  const http::Response image = app.get("/api/images/7_thumb.jpg");
  ASSERT_EQ(image.status, 200);
  EXPECT_EQ(image.header("content-type"), "image/jpeg");
  EXPECT_EQ(image.body, jpeg);

  // Escaped dots and slashes, a trailing escaped zero byte, a blank, a folder, a link and a pipe
  // all answer 404, and no body reveals the outside files.
  for (const char* name : {"missing.jpg", "..", ".", "%2e%2e", "%2E", "..%2Fsecret.txt", "..%2F..%2Fserver_config.yaml",
                           "%2Fetc%2Fpasswd", "7_thumb.jpg%00", "folder", "link.jpg", "pipe.jpg", "%20"}) {
    SCOPED_TRACE(name);
    const http::Response refused = app.get(std::string("/api/images/") + name);
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body.find("outside"), std::string::npos);
    EXPECT_EQ(refused.body.find("server:"), std::string::npos);
  }
  // (The client itself resolves a bare ".." away; the escaped form reaches the server.)
  EXPECT_EQ(parse_json(app.get("/api/images/%2e%2e").body), (Json{{"detail", "Image not found"}}));
  EXPECT_EQ(parse_json(app.get("/api/images/%2E").body), (Json{{"detail", "Image not found"}}));
  EXPECT_EQ(parse_json(app.get("/api/images/pipe.jpg").body), (Json{{"detail", "Image not found"}}));

  // A name with folders is reduced to its last part.
  EXPECT_EQ(saved_image(images, "a/b/7_thumb.jpg"), images / "7_thumb.jpg");
  // Only the last part of the name is kept, so climbing out with .. lands back in the images
  // folder.
  EXPECT_EQ(saved_image(images, "../images/7_thumb.jpg"), images / "7_thumb.jpg");
  // A trailing slash leaves an empty last part, which names nothing.
  EXPECT_EQ(saved_image(images, "7_thumb.jpg/"), std::nullopt);
  EXPECT_EQ(saved_image(images, std::string_view("7_thumb.jpg\0", 12)), std::nullopt);
  EXPECT_EQ(saved_image(images, ""), std::nullopt);

  // Records before start-up have no folder for saved images.
  settings::LiveSettings config;
  ServerLog log;
  // These records never went through start-up, so they have no results folder.
  const server::Records before_startup(config, log);
  EndpointApp early([&](web::RouteTable& routes, Services&) { register_dashboard_routes(routes, before_startup); });
  const http::Response unset = early.get("/api/images/7_thumb.jpg");
  EXPECT_EQ(unset.status, 404);
  // Without a folder the route says so instead of reporting a missing image.
  EXPECT_EQ(parse_json(unset.body), (Json{{"detail", "Image storage not configured"}}));
}

}  // namespace
}  // namespace zantrel::server::test
