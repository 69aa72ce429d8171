// Which results folder a store's pictures live in: the store's own folder,
// recorded in the store, and the shared folder an earlier release saved
// every store's pictures in, kept readable for the detections it holds.
#include <sqlite3.h>

#include <filesystem>
#include <map>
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

  // A store as an earlier release left it: detections 1 to `count`, each
  // with its full picture, thumbnail and one crop named in its row, and no
  // record of a results folder.
  static void earlier_rows(const fs::path& store, int64_t count) {
    {
      store::ANPRDatabase db(store);
      for (int64_t id = 1; id <= count; ++id) {
        const std::string n = std::to_string(id);
        ASSERT_EQ(db.add_detection({.plates = {"AB12"},
                                    .confidences = Json::array({99.0}),
                                    .bboxes = Json::array({Json::array({10, 20, 110, 60})}),
                                    .image_path = n + "_full.jpg",
                                    .thumbnail_path = n + "_thumb.jpg"}),
                  id);
      }
    }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE store_settings", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }

  // The three files of detection `id` in `images`, each holding
  // "<tag>picture <its name>".
  static std::vector<std::string> picture_names(int64_t id) {
    const std::string n = std::to_string(id);
    return {n + "_full.jpg", n + "_thumb.jpg", n + "_crop_0.jpg"};
  }
  static void save_pictures(const fs::path& images, int64_t id, const std::string& tag = "") {
    for (const std::string& name : picture_names(id)) testkit::write_file(images / name, tag + "picture " + name);
  }

  // Detection 1 of an earlier store, its pictures saved in `images`.
  static void earlier_store(const fs::path& store, const fs::path& images) {
    earlier_rows(store, 1);
    save_pictures(images, 1);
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
  // beside it, a folder other stores may share: a store it used reads its
  // detections so far there and saves new ones in a folder of its own. When
  // the results folder every store shared before that holds pictures too,
  // the stem folder alone is read.
  testkit::write_file(home_.zantrel_dir() / "results" / "images" / "1_full.jpg", "some store's picture");
  const fs::path before = home / "before" / "plates.db";
  earlier_store(before, home / "before" / "plates_results" / "images");
  const ResultsFolders kept = chosen(before.string());
  EXPECT_EQ(kept.folder, home / "before" / "plates.db_results");
  EXPECT_EQ(kept.earlier, home / "before" / "plates_results");
  EXPECT_EQ(kept.earlier_up_to, 1);
  EXPECT_EQ(kept.images_of(1), home / "before" / "plates_results" / "images");
  EXPECT_EQ(kept.images_of(2), home / "before" / "plates.db_results" / "images");
  const ResultsFolders again = chosen(before.string());  // recorded
  EXPECT_EQ(again.folder, kept.folder);
  EXPECT_EQ(again.earlier, kept.earlier);
  EXPECT_EQ(again.earlier_up_to, 1);

  // A name that could be another store's folder is not taken: one already
  // there (here the stem folder an earlier release gave "x.db.old"), or
  // the name of a store without an extension, which is the stem folder of
  // "x.db", "x.sqlite", ... beside it. The next free number is.
  fs::create_directories(home / "taken" / "x.db_results");
  EXPECT_EQ(chosen((home / "taken" / "x.db").string()).folder, home / "taken" / "x.db_results_2");
  EXPECT_EQ(chosen((home / "taken" / "x").string()).folder, home / "taken" / "x_results_2");
  fs::create_directories(home / "taken" / "y_results_2");
  EXPECT_EQ(chosen((home / "taken" / "y").string()).folder, home / "taken" / "y_results_3");
  EXPECT_EQ(chosen((home / "taken" / "y").string()).folder, home / "taken" / "y_results_3");  // recorded
}

// Two stores that the release before saved into one "<stem>_results"
// ("side/a.db" and "side/a.sqlite" both in "side/a_results"), and a store
// "side/a" of this release, whose own name would be that folder: each
// store's new pictures are its own whichever starts first, every earlier
// picture is still served from where it was, and nothing in the shared
// folder is changed.
TEST_F(ResultsFolder, StoresThatSharedAStemFolderKeepTheirNewPicturesApart) {
  testkit::serve_v16_pipeline_models(service_);
  const fs::path side = home_.path() / "side";
  const fs::path shared = side / "a_results" / "images";
  // a.db holds detections 1 to 3, a.sqlite detection 1, whose pictures
  // replaced a.db's 1 when that release saved them.
  earlier_rows(side / "a.db", 3);
  earlier_rows(side / "a.sqlite", 1);
  save_pictures(shared, 1, "a.sqlite ");
  for (int64_t id : {2, 3}) save_pictures(shared, id, "a.db ");
  const auto shared_files = [&] {
    std::map<std::string, std::string> files;
    for (const auto& f : fs::directory_iterator(shared)) files[f.path().filename()] = testkit::read_file(f.path());
    return files;
  };
  const std::map<std::string, std::string> before = shared_files();

  struct Store {
    std::string name;
    int64_t earlier;      // its detections the release before saved
    fs::path own;         // the folder of its new pictures
    std::string earlier_tag;  // whose pictures its earlier ids serve
    std::map<int64_t, std::string> posted{};  // detection id -> its full picture
  };
  std::vector<Store> stores = {{"a.sqlite", 1, side / "a.sqlite_results", "a.sqlite "},
                               {"a.db", 3, side / "a.db_results", "a.db "},
                               {"a", 0, side / "a_results_2", ""}};
  const std::string car = testkit::car_picture_png();
  for (int start = 0; start < 2; ++start) {
    for (Store& store : stores) {
      SCOPED_TRACE(store.name + ", start " + std::to_string(start + 1));
      auto app = create_app(with_store((side / store.name).string()));
      RunningApp running(*app);
      ASSERT_TRUE(running.serving());
      ASSERT_EQ(app->services().records.results_dir(), store.own);
      const auto r = running.request("POST", "/api/anpr/binary", {{"Content-Type", "image/png"}}, car);
      ASSERT_EQ(r.status, 200) << r.body;
      const int64_t id = parse_json(r.body)["detection_id"].get<int64_t>();
      ASSERT_EQ(id, store.earlier + 1 + start) << r.body;
      store.posted[id] = testkit::read_file(store.own / "images" / (std::to_string(id) + "_full.jpg"));

      // Its earlier pictures from the shared folder, (for a.db, detection
      // 1's were lost to a.sqlite's before this release), its new ones
      // from its own folder.
      for (int64_t earlier = 2; earlier <= store.earlier; ++earlier)
        for (const std::string& name : picture_names(earlier)) {
          const auto got = running.get("/api/images/" + name);
          EXPECT_EQ(got.status, 200) << name;
          EXPECT_EQ(got.body, store.earlier_tag + "picture " + name);
        }
      if (store.name == "a.sqlite") {
        EXPECT_EQ(running.get("/api/images/1_full.jpg").body, "a.sqlite picture 1_full.jpg");
      }
      for (const auto& [posted, picture] : store.posted) {
        const auto got = running.get("/api/images/" + std::to_string(posted) + "_full.jpg");
        EXPECT_EQ(got.status, 200) << posted;
        EXPECT_EQ(got.body, picture) << posted;
      }
    }
  }
  EXPECT_EQ(shared_files(), before);
}

}  // namespace
}  // namespace zantrel::server::test
