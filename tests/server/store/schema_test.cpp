// Schema creation and migration, the constructor's failures, and row decoding.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>

#include "fixtures/temp_home.h"
#include "server/store/anpr_database.h"
#include "store_test_util.h"

namespace zantrel::store {
namespace {

using testing::RawDb;
using testkit::TempDir;

// What `sqlite3 server_history.db .schema` shows for a new store.
const std::vector<std::string> kNewSchema = {
    "CREATE TABLE detections (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    timestamp TEXT NOT NULL,\n"
    "    num_plates INTEGER DEFAULT 0,\n"
    "    plates TEXT,\n"
    "    confidences TEXT,\n"
    "    bboxes TEXT,\n"
    "    processing_time REAL,\n"
    "    detector_time REAL,\n"
    "    ocr_time REAL,\n"
    "    image_path TEXT,\n"
    "    thumbnail_path TEXT,\n"
    "    success INTEGER DEFAULT 1, mmc_data TEXT, detection_confidences TEXT)",
    "CREATE TABLE sqlite_sequence(name,seq)",
    "CREATE INDEX idx_timestamp ON detections(timestamp DESC)",
    "CREATE TABLE watchlist (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    plate TEXT NOT NULL,\n"
    "    label TEXT DEFAULT '',\n"
    "    note TEXT DEFAULT '',\n"
    "    created_at TEXT NOT NULL)",
    "CREATE TABLE alerts (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    timestamp TEXT NOT NULL,\n"
    "    plate TEXT NOT NULL,\n"
    "    watchlist_label TEXT DEFAULT '',\n"
    "    note TEXT DEFAULT '',\n"
    "    detection_id INTEGER,\n"
    "    confidence REAL, is_read INTEGER DEFAULT 0,\n"
    "    FOREIGN KEY (detection_id) REFERENCES detections(id))",
    "CREATE INDEX idx_alerts_ts ON alerts(timestamp DESC)",
    "CREATE TABLE store_settings (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL) WITHOUT ROWID",
};

// Returns the CREATE text of every schema object, in creation order because sqlite_master is read
// by rowid. The whole text is compared, so any change of whitespace or column order in the store's
// DDL fails the schema tests.
std::vector<std::string> schema_of(const std::filesystem::path& path) {
  RawDb raw(path);
  std::vector<std::string> texts;
  for (const Json& row : raw.rows("SELECT sql FROM sqlite_master ORDER BY rowid")) texts.push_back(row[0]);
  return texts;
}

// The tables as the first releases of the store made them.
void make_old_schema(const std::filesystem::path& path) {
  RawDb raw(path);
  // The batch makes detection 1, one watchlist entry and one alert that points at detection 1.
  // These rows carry none of the later columns, so the migration tests can check what old rows
  // read as once the columns exist.
  raw.exec(
      "CREATE TABLE detections (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL,"
      " num_plates INTEGER DEFAULT 0, plates TEXT, confidences TEXT, bboxes TEXT, processing_time REAL,"
      " detector_time REAL, ocr_time REAL, image_path TEXT, thumbnail_path TEXT, success INTEGER DEFAULT 1);"
      "CREATE INDEX idx_timestamp ON detections(timestamp DESC);"
      "CREATE TABLE watchlist (id INTEGER PRIMARY KEY AUTOINCREMENT, plate TEXT NOT NULL,"
      " label TEXT DEFAULT '', created_at TEXT NOT NULL);"
      "CREATE TABLE alerts (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL,"
      " plate TEXT NOT NULL, watchlist_label TEXT DEFAULT '', detection_id INTEGER, confidence REAL,"
      " FOREIGN KEY (detection_id) REFERENCES detections(id));"
      "CREATE INDEX idx_alerts_ts ON alerts(timestamp DESC);"
      "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, processing_time, success)"
      " VALUES ('2025-01-02T03:04:05.000006', 1, '[\"OLD1\"]', '[90]', '[[1, 2, 3, 4]]', 0.5, 1);"
      "INSERT INTO watchlist (plate, label, created_at) VALUES ('OLD1', 'old', '2025-01-01T00:00:00');"
      "INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence)"
      " VALUES ('2025-01-02T03:04:06', 'OLD1', 'old', 1, 90.0);");
}

std::vector<std::string> columns_of(RawDb& raw, const std::string& table) {
  std::vector<std::string> names;
  for (const Json& row : raw.rows("SELECT name FROM pragma_table_info('" + table + "')")) names.push_back(row[0]);
  return names;
}

TEST(StoreSchema, NewStoreCreatesFoldersAndTheExactSchema) {
  TempDir dir;
  auto path = dir / "a/b/server_history.db";
  // The missing folders a/b under the temporary folder are created by the constructor itself.
  ANPRDatabase db(path);
  EXPECT_EQ(db.db_path(), path);
  ASSERT_TRUE(std::filesystem::exists(path));
  // The added columns sit in the detections CREATE text after "success" in the form SQLite's ADD
  // COLUMN leaves. So a new store gets them through the same ALTERs an old store runs.
  // sqlite_sequence exists because of AUTOINCREMENT.
  EXPECT_EQ(schema_of(path), kNewSchema);

  // Opening again changes nothing and raises nothing, though every ALTER fails inside.
  int64_t id = db.add_detection({.plates = {"AB1"}});
  ANPRDatabase again(path);
  EXPECT_EQ(schema_of(path), kNewSchema);
  // The row written through the first handle is still readable through the second, so reopening
  // neither dropped nor rebuilt the tables.
  EXPECT_EQ(again.get_detection(id).value()["plates"], Json::array({"AB1"}));
}

TEST(StoreSchema, OldStoreGainsTheMigratedColumnsOnceAndKeepsItsRows) {
  TempDir dir;
  auto path = dir / "server_history.db";
  make_old_schema(path);

  // Opening migrates the old tables in place: mmc_data and detection_confidences go on detections,
  // note on watchlist, and note and is_read on alerts, each appended after the old columns.
  ANPRDatabase db(path);
  {
    RawDb raw(path);
    EXPECT_EQ(columns_of(raw, "detections"),
              (std::vector<std::string>{"id", "timestamp", "num_plates", "plates", "confidences", "bboxes",
                                        "processing_time", "detector_time", "ocr_time", "image_path",
                                        "thumbnail_path", "success", "mmc_data", "detection_confidences"}));
    EXPECT_EQ(columns_of(raw, "watchlist"),
              (std::vector<std::string>{"id", "plate", "label", "created_at", "note"}));
    EXPECT_EQ(columns_of(raw, "alerts"),
              (std::vector<std::string>{"id", "timestamp", "plate", "watchlist_label", "detection_id",
                                        "confidence", "note", "is_read"}));
  }
  // The schema is captured after the first migration so that a second open can be shown to leave
  // it byte for byte the same.
  auto schema_after_first = schema_of(path);
  ANPRDatabase second(path);  // silent: the columns are there now
  EXPECT_EQ(schema_of(path), schema_after_first);

  // Id 1 is the detection that make_old_schema inserted before the migration.
  DetectionRow old = db.get_detection(1).value();
  EXPECT_EQ(old["plates"], Json::array({"OLD1"}));
  // Rows that predate the columns read them as null, and they are still present as keys in the
  // decoded row.
  EXPECT_TRUE(old["mmc_data"].is_null());
  EXPECT_TRUE(old["detection_confidences"].is_null());
  EXPECT_EQ(old.back(), nullptr);  // detection_confidences is the last key

  auto entries = db.get_watchlist();
  ASSERT_EQ(entries.size(), 1u);
  // The old entry reads note as an empty string, not null, so the added note column supplies '' to
  // existing rows.
  EXPECT_EQ(entries[0]["note"], "");
  auto alerts = db.get_alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["note"], "");
  // Likewise is_read reads as 0 for the old alert, and that alert is the single one counted.
  EXPECT_EQ(alerts[0]["is_read"], 0);
  EXPECT_EQ(db.get_alert_count(), 1);

  // The migrated store takes new rows in every column.
  int64_t id = db.add_detection({.plates = {"NEW1"}, .detection_confidences = Json::array({91})});
  // AUTOINCREMENT continues past the migrated row's id 1 rather than restarting.
  EXPECT_GT(id, 1);
  EXPECT_EQ(db.get_detection(id).value()["detection_confidences"], Json::array({91}));
}

TEST(StoreSchema, MigrationFailureOtherThanAnExistingColumnIsReported) {
  // A watchlist that cannot take a column: formerly the store opened and
  // failed later; now the open fails with SQLite's error.
  TempDir dir;
  auto path = dir / "server_history.db";
  {
    RawDb raw(path);
    // A view named watchlist makes the migration's ALTER fail with an error that is not about an
    // existing column. Such an error must escape the constructor instead of being ignored the way
    // a duplicate column is.
    raw.exec("CREATE VIEW watchlist AS SELECT 1 AS id, 'AB' AS plate, '' AS label, '' AS created_at");
  }
  try {
    ANPRDatabase db(path);
    FAIL() << "a view in place of the watchlist was accepted";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.kind(), "OperationalError");
    // The exception carries SQLite's primary result code and message unchanged, with a kind text
    // alongside.
    EXPECT_EQ(e.primary_code(), SQLITE_ERROR);
    EXPECT_STREQ(e.what(), "Cannot add a column to a view");
  }
}

TEST(StoreSchema, MigrationBlockedByAnotherWriterFailsTheOpenThenSucceedsOnceReleased) {
  TempDir dir;
  auto path = dir / "server_history.db";
  make_old_schema(path);
  RawDb other(path);
  // BEGIN IMMEDIATE takes the write lock at once and holds it, with an uncommitted insert, until
  // the COMMIT below. Meanwhile the migration's ALTERs cannot write.
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO watchlist (plate, label, created_at) VALUES ('KEEP', '', '2025-01-01T00:00:00')");
  try {
    // The open must fail with SQLITE_BUSY rather than come up without the new columns.
    ANPRDatabase db(path);
    FAIL() << "the open succeeded while the columns could not be added";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_BUSY);
    EXPECT_STREQ(e.kind(), "OperationalError");
    EXPECT_STREQ(e.what(), "database is locked");
  }
  other.exec("COMMIT");

  // With the lock released, the same old file migrates normally on the next open.
  ANPRDatabase db(path);
  RawDb raw(path);
  EXPECT_EQ(columns_of(raw, "alerts").back(), "is_read");
  EXPECT_EQ(columns_of(raw, "detections").back(), "detection_confidences");
  // Two entries, the old OLD1 and the KEEP row committed by the other writer, so the failed open
  // lost nothing.
  EXPECT_EQ(db.get_watchlist().size(), 2u);
}

TEST(StoreSchema, ConstructorFailures) {
  TempDir dir;
  testkit::write_file(dir / "file", "x");
  // The parent path runs through a regular file, so creating the folders throws filesystem_error
  // before SQLite is reached.
  EXPECT_THROW(ANPRDatabase(dir / "file/sub/server_history.db"), std::filesystem::filesystem_error);

  // A 4096-byte file of 'z' lacks the SQLite header, so the open reports SQLITE_NOTADB with the
  // kind "DatabaseError".
  testkit::write_file(dir / "not_a_db.db", std::string(4096, 'z'));
  try {
    ANPRDatabase db(dir / "not_a_db.db");
    FAIL() << "a file that is not a database was opened";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_NOTADB);
    EXPECT_STREQ(e.kind(), "DatabaseError");
    EXPECT_STREQ(e.what(), "file is not a database");
  }
  // The rejected file keeps its bytes; the failed open wrote nothing into it.
  EXPECT_EQ(testkit::read_file(dir / "not_a_db.db"), std::string(4096, 'z'));

  // A folder in the file's place cannot be opened as a database.
  std::filesystem::create_directories(dir / "folder.db");
  try {
    // A folder at the store's path is rejected as an OperationalError; only the kind is checked,
    // not the code or text.
    ANPRDatabase db(dir / "folder.db");
    FAIL() << "a folder was opened as a database";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.kind(), "OperationalError");
  }
}

// Makes a file or folder unwritable for this process until destruction:
// immutable when the file system allows it (root ignores permissions), else
// without write permission (enough for any other user). usable() is false
// when neither takes effect.
class Unwritable {
 public:
  // Immutability is tried first because it also binds root. Otherwise the write bits are removed,
  // but only for a non-root user, since root ignores them. For root on a file system without the
  // flag, nothing changes and usable() reports false.
  explicit Unwritable(std::filesystem::path path) : path_(std::move(path)) {
    if (set_immutable(true)) {
      immutable_ = true;
    } else if (::geteuid() != 0) {
      mode_ = std::filesystem::status(path_).permissions();
      // The old permissions are saved before the owner, group and other write bits are removed, so
      // the destructor can restore them exactly.
      std::filesystem::permissions(path_, std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                              std::filesystem::perms::others_write,
                                   std::filesystem::perm_options::remove);
    }
  }
  // Undoes only what the constructor did: it clears the flag if set, and restores permissions if
  // they were saved.
  ~Unwritable() {
    if (immutable_) set_immutable(false);
    if (mode_) std::filesystem::permissions(path_, *mode_);
  }
  // False means neither method took effect, and the caller must skip instead of expecting a
  // failure.
  bool usable() const { return immutable_ || mode_.has_value(); }

 private:
  // Reads the inode flags, sets or clears only FS_IMMUTABLE_FL, and writes them back. It returns
  // false if the open, the read or the write fails, for example on a file system without these
  // flags or without the privilege to change them.
  bool set_immutable(bool on) {
    // Opened read-only so the same call works on a folder as well as on a file.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      // Other flags already on the inode are kept; only the immutable bit changes.
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  // The file or folder being locked, restored by the destructor.
  std::filesystem::path path_;
  // True only when the flag was set here, so the destructor never clears a flag it did not set.
  bool immutable_ = false;
  // Holds the permissions as they were before the write bits were removed; empty when permissions
  // were not touched.
  std::optional<std::filesystem::perms> mode_;
};

TEST(StoreSchema, StoreThatCannotBeWrittenFailsTheOpenWithAClearText) {
  struct Case {
    const char* name;
    bool lock_folder;  // else the file itself
    const char* says;
  };
  // Locking the file stops writes to the store itself. Locking the folder leaves the file writable
  // but stops the journal file from being created beside it.
  const Case cases[] = {
      {"read-only file", false, "is read-only: the file cannot be written"},
      {"folder without room for the journal", true, "the journal file beside it could not be created in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "store" / "server_history.db";
    { ANPRDatabase(path).add_detection({.plates = {"KEEP1"}}); }
    // Snapshot of the file's bytes, compared after the lock is lifted to prove the failed open
    // changed nothing.
    const std::string before = testkit::read_file(path);
    {
      Unwritable locked(c.lock_folder ? path.parent_path() : path);
      // GTEST_SKIP returns from the test body, so the remaining cases are skipped as well.
      // Unwritable's destructor still runs on the way out.
      if (!locked.usable()) GTEST_SKIP() << "cannot make a file unwritable for this user here";
      try {
        ANPRDatabase db(path);
        ADD_FAILURE() << "the store opened although nothing could be saved";
      } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.kind(), "OperationalError");
        const std::string text = e.what();
        // rfind with start 0 equal to 0 checks that the message begins with the store's path.
        EXPECT_EQ(text.rfind("The detection store " + path.string(), 0), 0u) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
      }
    }
    // Runs after locked is destroyed, so the file is readable again and can be compared with the
    // snapshot.
    EXPECT_EQ(testkit::read_file(path), before);
    // Writable again, it opens and keeps its rows.
    EXPECT_EQ(ANPRDatabase(path).get_history().size(), 1u);
  }
}

TEST(StoreSchema, RowDecodingKeepsWhatIsNotJson) {
  TempDir dir;
  auto path = dir / "server_history.db";
  ANPRDatabase db(path);
  RawDb raw(path);
  // The plates argument and the extra cells are SQL literals, so each cell's storage class is set
  // by the test, not by the store. This row holds text that is not JSON, an empty text, the text
  // 'null' and a real NULL.
  raw.insert_detection("2026-01-01T10:00:00", 0, "'[]'",
                       {{"confidences", "'bare'"},
                        {"bboxes", "''"},
                        {"detection_confidences", "'null'"},
                        {"mmc_data", "NULL"}});
  // This row holds JSON with NaN and Infinity literals, an integer bboxes cell and an object whose
  // keys are not in sorted order.
  raw.insert_detection("2026-01-01T11:00:00", 2, "'[\"A\", \"\\u00e9\"]'",
                       {{"confidences", "'[NaN, Infinity, -Infinity, 1.5, 2]'"},
                        {"bboxes", "7"},
                        {"detection_confidences", "0"},
                        {"mmc_data", "'{\"meta\": {\"b\": 1, \"a\": 2}, \"per_plate\": []}'"}});

  // History is newest first, so rows[0] is the 11:00 row and rows[1] the 10:00 row.
  auto rows = db.get_history();
  ASSERT_EQ(rows.size(), 2u);
  const DetectionRow& odd = rows[1];
  EXPECT_EQ(odd["plates"], Json::array());
  EXPECT_EQ(odd["confidences"], "bare");
  EXPECT_EQ(odd["bboxes"], "");
  EXPECT_TRUE(odd["detection_confidences"].is_null());
  EXPECT_TRUE(odd["mmc_data"].is_null());
  // processing_time was never set in the raw insert, so it reads as null.
  EXPECT_TRUE(odd["processing_time"].is_null());

  const DetectionRow& literals = rows[0];
  EXPECT_EQ(literals["plates"], Json::array({"A", "\u00e9"}));
  const Json& c = literals["confidences"];
  ASSERT_EQ(c.size(), 5u);
  // NaN and the infinities from the JSON literals decode to the matching doubles instead of
  // failing the read.
  EXPECT_TRUE(std::isnan(c[0].get<double>()));
  EXPECT_EQ(c[1].get<double>(), INFINITY);
  EXPECT_EQ(c[2].get<double>(), -INFINITY);
  EXPECT_TRUE(c[3].is_number_float());
  EXPECT_TRUE(c[4].is_number_integer());
  // An integer cell is not JSON text, so bboxes keeps the number 7 as it is.
  EXPECT_EQ(literals["bboxes"], 7);                 // a number is not parsed
  EXPECT_EQ(literals["detection_confidences"], 0);  // zero is left as is
  EXPECT_EQ(literals["mmc_data"].dump(), R"({"meta":{"b":1,"a":2},"per_plate":[]})");  // key order kept

  // Keys come in column order.
  std::vector<std::string> keys;
  // Walking the row yields keys in insertion order; the test ties that order to the table's column
  // order.
  for (auto it = literals.begin(); it != literals.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "num_plates", "plates", "confidences", "bboxes",
                                            "processing_time", "detector_time", "ocr_time", "image_path",
                                            "thumbnail_path", "success", "mmc_data", "detection_confidences"}));
}

// Cells the store never writes, as another program leaves them: a BLOB is
// read as the text of its bytes (decoded in a JSON column); a JSON column's
// BLOB that is no JSON, or its text that is not UTF-8, as the column's empty
// value; any other BLOB that is not UTF-8 as null. Every read that meets
// such a row reports it once, naming its odd columns.
TEST(StoreSchema, OddCellsAreReadAsTheirTextOrAsEmptyAndReported) {
  TempDir dir;
  auto path = dir / "server_history.db";
  std::vector<std::string> reports;
  // Each report becomes "id: column column", so the expected strings record both the row and which
  // of its columns were odd.
  ANPRDatabase db(path, [&reports](const OddCells& odd) {
    std::string text = std::to_string(odd.detection_id) + ":";
    for (const std::string& column : odd.columns) text += " " + column;
    reports.push_back(text);
  });
  RawDb raw(path);
  // Row 1 stores valid JSON as BLOBs; each such cell decodes and is still reported as odd.
  raw.insert_detection("2000-01-01T10:00:00", 1, "CAST('[\"AB1\"]' AS BLOB)",
                       {{"confidences", "CAST('[90]' AS BLOB)"}, {"mmc_data", "CAST('{\"meta\": {}}' AS BLOB)"}});
  // Row 2 has an invalid-UTF-8 BLOB in plates, invalid UTF-8 text in bboxes, an invalid BLOB in
  // image_path, a readable BLOB in thumbnail_path and a non-JSON BLOB in detection_confidences.
  // Every one of these columns is reported.
  raw.insert_detection("2000-01-01T09:00:00", 1, "X'FF'",
                       {{"bboxes", "CAST(X'5BFF5D' AS TEXT)"},
                        {"image_path", "X'FF'"},
                        {"thumbnail_path", "CAST('2_thumb.jpg' AS BLOB)"},
                        {"detection_confidences", "CAST('bare' AS BLOB)"}});
  // Row 3 is written by the store itself, so it never produces a report.
  db.add_detection({.plates = {"AB1"}, .confidences = Json::array({10})});
  const std::vector<std::string> both = {"1: plates confidences mmc_data",
                                         "2: plates bboxes image_path thumbnail_path detection_confidences"};

  const auto rows = db.get_history();
  ASSERT_EQ(rows.size(), 3u);
  // One report per odd row per read. Row 1 comes before row 2 because history is newest first
  // (rows[0] is row 3).
  EXPECT_EQ(reports, both);
  const DetectionRow& blobs = rows[1];
  EXPECT_EQ(blobs["plates"], Json::array({"AB1"}));
  EXPECT_EQ(blobs["confidences"], Json::array({90}));
  EXPECT_EQ(blobs["mmc_data"], (Json{{"meta", Json::object()}}));
  const DetectionRow& unreadable = rows[2];
  EXPECT_EQ(unreadable["plates"], Json::array());
  EXPECT_EQ(unreadable["bboxes"], Json::array());
  EXPECT_TRUE(unreadable["image_path"].is_null());
  EXPECT_EQ(unreadable["thumbnail_path"], "2_thumb.jpg");
  EXPECT_TRUE(unreadable["detection_confidences"].is_null());

  // Every other read decodes and reports the same way.
  reports.clear();
  // Reports here come from history (1, 2), get_detection(1) (1) and the search (1, 2). The search
  // reads both odd rows but keeps only row 1, whose decoded [90] passes 50.
  EXPECT_EQ(db.get_history_page(std::nullopt, 10), rows);
  EXPECT_EQ(db.get_detection(1), rows[1]);
  // The confidence filter sees the decoded values.
  const auto found = db.search_plates({.min_confidence = 50});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], rows[1]);
  EXPECT_EQ(reports, (std::vector<std::string>{both[0], both[1], both[0], both[0], both[1]}));
  reports.clear();
  // AB1 counts 2: row 3 plus row 1's decoded BLOB. This read reports only the plates column, the
  // only column it decodes.
  EXPECT_EQ(Json(db.get_top_plates()), Json::parse(R"([{"plate": "AB1", "count": 2}])"));
  EXPECT_EQ(reports, (std::vector<std::string>{"1: plates", "2: plates"}));
}

// Watchlist and alert rows another program left with BLOB cells are read
// the same way: a BLOB as its text, or null when that is not UTF-8; an alert
// whose detection is no integer belongs to no detection.
TEST(StoreSchema, WatchlistAndAlertBlobsAreReadAsTheirText) {
  TempDir dir;
  auto path = dir / "server_history.db";
  ANPRDatabase db(path);
  RawDb raw(path);
  // The plate is a readable BLOB and the label is a byte that is not UTF-8.
  raw.exec("INSERT INTO watchlist (plate, label, created_at) VALUES (CAST('AB1' AS BLOB), X'FF', '2000-01-01T10:00:00')");
  // The second alert's detection_id is the text 'one', so it belongs to no detection. It is also
  // older, so get_alerts lists it second.
  raw.exec("INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence) VALUES "
           "('2000-01-01T10:00:00', CAST('AB1' AS BLOB), X'FF', 1, 0.9), "
           "('2000-01-01T09:00:00', 'AB1', '', 'one', 0.9)");
  const auto watchlist = db.get_watchlist();
  ASSERT_EQ(watchlist.size(), 1u);
  EXPECT_EQ(watchlist[0]["plate"], "AB1");
  EXPECT_TRUE(watchlist[0]["label"].is_null());
  const auto alerts = db.get_alerts(10);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0]["plate"], "AB1");
  EXPECT_TRUE(alerts[0]["watchlist_label"].is_null());
  // Invalid bytes were turned into null, so the alerts serialise to JSON without throwing.
  EXPECT_NO_THROW((void)dump_compact(Json(alerts)));
  // Only the alert whose detection_id is the integer 1 groups under detection 1; the 'one' alert
  // is left out.
  const auto grouped = db.get_alerts_for_detections({1});
  ASSERT_EQ(grouped.size(), 1u);
  EXPECT_EQ(grouped[0].second.at(0)["plate"], "AB1");
  // The BLOB plate is watched: a detection of it matches.
  EXPECT_EQ(db.watchlist_matcher().match({"AB1"}).size(), 1u);
}

TEST(StoreSchema, KeysAreNeverReusedAndDeletingADetectionKeepsItsAlerts) {
  TempDir dir;
  ANPRDatabase db(dir / "server_history.db");
  int64_t first = db.add_detection({.plates = {"A"}});
  int64_t second = db.add_detection({.plates = {"B"}});
  // The alert records detection second's id, which is deleted on the next line.
  int64_t alert = db.add_alert("B", "watched", second, 80);
  ASSERT_TRUE(db.delete_detection(second));
  int64_t third = db.add_detection({.plates = {"C"}});
  // AUTOINCREMENT never hands out second's id again, even though it was the highest id when it was
  // deleted.
  EXPECT_GT(third, second);
  EXPECT_GT(second, first);

  auto alerts = db.get_alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["id"], alert);
  // The alert survives the deletion and keeps pointing at the deleted detection's id.
  EXPECT_EQ(alerts[0]["detection_id"], second);
}

}  // namespace
}  // namespace zantrel::store
