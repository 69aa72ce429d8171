// Which results folder a store's pictures live in: the store's own folder,
// recorded in the store, and the shared folder an earlier release saved
// every store's pictures in, kept readable for the detections it holds.
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "common/json.h"
#include "fixtures/anpr_models.h"
#include "server/core/results_folder.h"
#include "server/store/anpr_database.h"

namespace zantrel::server::test {
namespace {
namespace fs = std::filesystem;

// The working folder of the process for a scope.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& folder) : old_(fs::current_path()) {
    fs::create_directories(folder);
    fs::current_path(folder);
  }
  ~WorkingFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

class ResultsFolder : public AppTest {
 protected:
  settings::ServerConfig with_store(const std::string& database) {
    settings::ServerConfig tree = config();
    tree["storage"]["database"] = database;
    tree["health"]["enabled"] = false;
    return tree;
  }

  // The folders start-up chooses for `database`, from the working folder
  // of the moment.
  ResultsFolders chosen(const std::string& database) {
    auto app = create_app(with_store(database));
    app->startup();
    std::optional<ResultsFolders> folders = app->services().records.results();
    app->shutdown();
    return folders.value();
  }

  // A store as an earlier release left it: detection 1 with its full
  // picture, thumbnail and one crop named in the row and saved in
  // `images`, and no record of a results folder.
  static void earlier_store(const fs::path& store, const fs::path& images) {
    {
      const store::ANPRDatabase db(store);
      const int64_t id = db.add_detection({.plates = {"AB12"},
                                           .confidences = Json::array({99.0}),
                                           .bboxes = Json::array({Json::array({10, 20, 110, 60})}),
                                           .image_path = "1_full.jpg",
                                           .thumbnail_path = "1_thumb.jpg"});
      ASSERT_EQ(id, 1);
    }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE store_settings", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    for (const char* name : {"1_full.jpg", "1_thumb.jpg", "1_crop_0.jpg"})
      testkit::write_file(images / name, std::string("picture ") + name);
  }
};

// A store kept elsewhere that an earlier release used saved its pictures
// in the results folder every store shared: after the upgrade every
// picture its rows name is still served, at every start, new pictures go
// to a folder of its own, and nothing is moved or deleted.
TEST_F(ResultsFolder, AStoreAnEarlierReleaseUsedKeepsServingItsPictures) {
  testkit::serve_v16_pipeline_models(service_);
  const fs::path store = home_.path() / "some" / "where" / "mystore.db";
  const fs::path shared = home_.zantrel_dir() / "results" / "images";
  earlier_store(store, shared);
  const fs::path own = store.parent_path() / "mystore.db_results" / "images";

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    auto app = create_app(with_store(store.string()));
    RunningApp running(*app);
    ASSERT_TRUE(running.serving());
    const Json row = parse_json(running.get("/api/history/1").body);
    ASSERT_EQ(row["thumbnail_url"], "/api/images/1_thumb.jpg") << row.dump();
    ASSERT_EQ(row["full_image_url"], "/api/images/1_full.jpg") << row.dump();
    ASSERT_EQ(row["crop_urls"], Json::array({"/api/images/1_crop_0.jpg"})) << row.dump();
    for (const std::string url : {"/api/images/1_thumb.jpg", "/api/images/1_full.jpg", "/api/images/1_crop_0.jpg"}) {
      const auto r = running.get(url);
      EXPECT_EQ(r.status, 200) << url;
      EXPECT_EQ(r.body, "picture " + url.substr(url.rfind('/') + 1)) << url;
    }
    if (start == 0) {
      const auto r = running.request("POST", "/api/anpr/binary", {{"Content-Type", "image/png"}},
                                     testkit::car_picture_png());
      ASSERT_EQ(r.status, 200) << r.body;
      ASSERT_EQ(parse_json(r.body)["detection_id"], 2) << r.body;
    }
    // Detection 2's pictures are the store's own.
    EXPECT_TRUE(fs::is_regular_file(own / "2_full.jpg"));
    EXPECT_FALSE(fs::exists(shared / "2_full.jpg"));
    const auto second = running.get("/api/images/2_full.jpg");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, testkit::read_file(own / "2_full.jpg"));
  }
  for (const char* name : {"1_full.jpg", "1_thumb.jpg", "1_crop_0.jpg"})
    EXPECT_EQ(testkit::read_file(shared / name), std::string("picture ") + name);

  // A new store elsewhere keeps its own folder and reads nothing shared.
  const ResultsFolders fresh = chosen((home_.path() / "other" / "new.db").string());
  EXPECT_EQ(fresh.folder, home_.path() / "other" / "new.db_results");
  EXPECT_FALSE(fresh.earlier);
  EXPECT_EQ(fresh.images_of(1), fresh.folder / "images");
}

// Each store gets a folder no other store shares, wherever the server is
// started from, comparing paths as the files they name.
TEST_F(ResultsFolder, EveryStoreGetsAFolderOfItsOwnWhereverTheServerStarts) {
  const fs::path home = home_.path();
  const fs::path one = home / "one", two = home / "two";

  // An in-memory store: a folder of the process's own, gone with the
  // application; nothing in the working folder.
  {
    const WorkingFolder here(one);
    auto app = create_app(with_store(":memory:"));
    app->startup();
    const fs::path folder = app->services().records.results_dir().value();
    EXPECT_EQ(folder.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(fs::is_directory(folder));
    app->shutdown();
    app.reset();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::is_empty(one)) << "the working folder got something";
  }

  // A relative store path names a store in each working folder, each with
  // its folder beside it; the store opened later by its whole path from
  // elsewhere keeps the folder it was given.
  {
    const WorkingFolder here(one);
    EXPECT_EQ(chosen("rel/h.db").folder, one / "rel" / "h.db_results");
  }
  {
    const WorkingFolder here(two);
    EXPECT_EQ(chosen("rel/h.db").folder, two / "rel" / "h.db_results");
    EXPECT_EQ(chosen((one / "rel" / "h.db").string()).folder, one / "rel" / "h.db_results");
  }

  // The default store written another way is the default store.
  EXPECT_EQ(chosen((home_.zantrel_dir() / "." / "server_history.db").string()).folder, home_.zantrel_dir() / "results");
  EXPECT_EQ(chosen((home / "x" / ".." / ".zantrel" / "server_history.db").string()).folder,
            home_.zantrel_dir() / "results");

  // Stores that differ only in their extension do not share.
  EXPECT_EQ(chosen((home / "both" / "a.db").string()).folder, home / "both" / "a.db_results");
  EXPECT_EQ(chosen((home / "both" / "a.sqlite").string()).folder, home / "both" / "a.sqlite_results");

  // The release before this one saved a store's pictures in "<stem>_results"
  // beside it: a store it used keeps that folder.
  const fs::path before = home / "before" / "plates.db";
  earlier_store(before, home / "before" / "plates_results" / "images");
  const ResultsFolders kept = chosen(before.string());
  EXPECT_EQ(kept.folder, home / "before" / "plates_results");
  EXPECT_FALSE(kept.earlier);
  EXPECT_EQ(chosen(before.string()).folder, kept.folder);  // recorded
}

}  // namespace
}  // namespace zantrel::server::test
