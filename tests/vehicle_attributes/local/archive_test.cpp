// Release archives through _download_extract: what a good archive becomes,
// and that hostile ones (escaping names and links, devices, set-user-id
// files) write nothing outside and leave nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/errors.h"
#include "fixtures/errors.h"
#include "fixtures/http_stub.h"
#include "fixtures/llama_release.h"
#include "local_env.h"
#include "vehicle_attributes/local/server_bin.h"

namespace zantrel::mmc_local {
namespace {

namespace fs = std::filesystem;
using testkit::ArchiveMember;
using testkit::failure_of;
using testkit::ScriptedResponse;
using testkit::StubServer;
using testkit::TempDir;
using testkit::read_file;
using testkit::write_file;
using Type = ArchiveMember::Type;

// The archive is served by a loopback stub and unpacked into work/bin/dest,
// with work/outside-file as something an escaping link could reach.
struct Unpack {
  TempDir work;
  StubServer stub;
  // bin and dest are built from work, so work must stay declared before them: members are
  // initialised in declaration order.
  fs::path bin = work / "bin";
  fs::path dest = bin / "dest";

  // The planted file lets hostile cases prove a link could not write through to it. outside_dest
  // ignores it.
  Unpack() { write_file(work / "outside-file", "outside"); }

  // The route is registered under the given name, and the name's suffix decides how the body is
  // unpacked: a .txt name is fetched and not unpacked. A given sha256 is checked against the
  // download.
  void run(const std::string& name, std::string bytes, const std::optional<std::string>& sha256 = std::nullopt) {
    stub.on("GET", "/dl/" + name, ScriptedResponse{.body = std::move(bytes)});
    _download_extract(stub.url() + "/dl/" + name, dest, sha256);
  }
  // Everything in work apart from the planted file and what lies in dest.
  std::vector<std::string> outside_dest() const {
    // listing gives paths relative to work with '/' separators, which the prefix test below relies
    // on. Any leftover download, staging folder or escaped write shows up in the result.
    std::vector<std::string> out;
    for (const std::string& p : test::listing(work.path()))
      if (p != "outside-file" && p != "bin" && p != "bin/dest" && !p.starts_with("bin/dest/")) out.push_back(p);
    return out;
  }
};

// symlink_status reads the entry itself, so a link's target is never followed when taking a mode.
fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions(); }

TEST(Archives, TarAndZipUnpackIntoTheFolder) {
  const std::vector<ArchiveMember> members = {
      {.type = Type::Dir, .name = "top/", .mode = 0700},
      {.type = Type::File, .name = "top/bin/tool", .data = "#!/bin/sh\n", .mode = 0755},
      {.type = Type::File, .name = "top/data.txt", .data = "hello", .mode = 0640},
      {.type = Type::File, .name = "top/private", .data = "p", .mode = 0400},
      {.type = Type::Symlink, .name = "top/current", .data = "bin/tool"},
      {.type = Type::Symlink, .name = "top/up", .data = "../top/data.txt"},
  };
  // The same members go through both formats, each in a fresh Unpack so one run's files cannot
  // satisfy the other's checks.
  for (const bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    Unpack u;
    u.run(zip ? "a.zip" : "a.tar.gz", zip ? testkit::make_zip(members) : testkit::make_tar_gz(members));
    EXPECT_EQ(read_file(u.dest / "top" / "data.txt"), "hello");
    EXPECT_EQ(mode_of(u.dest / "top" / "bin" / "tool"), fs::perms(0755));
    EXPECT_EQ(mode_of(u.dest / "top" / "data.txt"), fs::perms(0640));
    // The 0400 file comes out 0600: owner write is added.
    EXPECT_EQ(mode_of(u.dest / "top" / "private"), fs::perms(0600));
    // A relative link target is kept verbatim, not resolved.
    EXPECT_EQ(fs::read_symlink(u.dest / "top" / "current"), "bin/tool");
    // "../top/data.txt" from top/ resolves back inside dest, so the link is allowed and reading
    // through it gives the file's data.
    EXPECT_EQ(read_file(u.dest / "top" / "up"), "hello");
    EXPECT_EQ(u.outside_dest(), std::vector<std::string>{});  // no archive or temporary file left
  }
}

TEST(Archives, HostileMembersAreRefusedAndNothingIsLeft) {
  struct Case {
    std::string name;
    std::vector<ArchiveMember> members;
    // Matched as a substring of the message, so the surrounding wording may vary.
    std::string error;  // part of the error text
  };
  // A harmless member comes first, so a refusal happens after something was already written. The
  // absent dest then shows that partial output is removed.
  const ArchiveMember first{.type = Type::File, .name = "ok.txt", .data = "fine"};
  const std::vector<Case> cases = {
      {"parent path", {first, {.type = Type::File, .name = "../x", .data = "evil"}}, "'../x' would be extracted outside"},
      {"parent path inside a path",
       {first, {.type = Type::File, .name = "a/../../x", .data = "evil"}},
       "'a/../../x' would be extracted outside"},
      {"escaping symlink", {first, {.type = Type::Symlink, .name = "esc", .data = "../../outside-file"}},
       "'esc' would link outside"},
      {"absolute symlink", {first, {.type = Type::Symlink, .name = "abs", .data = "/etc/passwd"}},
       "'abs' is a link to an absolute path"},
      {"symlink to the parent, then a file through it",
       {first, {.type = Type::Symlink, .name = "up", .data = ".."}, {.type = Type::File, .name = "up/x", .data = "e"}},
       "'up' would link outside"},
      {"escaping hard link", {first, {.type = Type::Hardlink, .name = "hl", .data = "../../outside-file"}},
       "'hl' would link outside"},
      {"absolute hard link", {first, {.type = Type::Hardlink, .name = "hl", .data = "/etc/passwd"}},
       "'hl' is a link to an absolute path"},
      {"device", {first, {.type = Type::CharDevice, .name = "null"}}, "'null' is a special file"},
      {"fifo", {first, {.type = Type::Fifo, .name = "pipe"}}, "'pipe' is a special file"},
  };
  // Each case gets its own Unpack, so leftovers from one case cannot mask another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Unpack u;
    // failure_of turns the thrown error into a kind and message instead of ending the test.
    const testkit::Failure failure = failure_of([&] { u.run("a.tar.gz", testkit::make_tar_gz(c.members)); });
    EXPECT_EQ(failure.kind, "RuntimeError");
    EXPECT_NE(failure.message.find(c.error), std::string::npos) << failure.message;
    // After a refusal dest must not exist at all, not even partly filled.
    EXPECT_FALSE(fs::exists(u.dest));
    EXPECT_EQ(u.outside_dest(), std::vector<std::string>{});
    // The planted file is unchanged, so no escaping link let data reach it.
    EXPECT_EQ(read_file(u.work / "outside-file"), "outside");
  }

  // A ZIP's links are held to the same rule.
  Unpack u;
  // The same escaping link goes in a ZIP, checked against the same message and the same clean-up.
  const testkit::Failure zip = failure_of([&] {
    u.run("a.zip", testkit::make_zip({first, {.type = Type::Symlink, .name = "esc", .data = "../../outside-file"}}));
  });
  EXPECT_NE(zip.message.find("'esc' would link outside"), std::string::npos) << zip.text();
  EXPECT_FALSE(fs::exists(u.dest));
  EXPECT_EQ(u.outside_dest(), std::vector<std::string>{});
}

TEST(Archives, NamesAreConfinedAndModesTamed) {
  Unpack u;
  u.run("a.tar.gz", testkit::make_tar_gz({
                        {.type = Type::File, .name = "/abs/file", .data = "a"},
                        {.type = Type::File, .name = "./dot/suid", .data = "s", .mode = 04777},
                        {.type = Type::File, .name = "gid", .data = "g", .mode = 02755},
                        {.type = Type::File, .name = "plain", .data = "p", .mode = 0666},
                        {.type = Type::Hardlink, .name = "again", .data = "plain"},
                        {.type = Type::Dir, .name = "sticky/", .mode = 01777},
                    }));
  // A leading slash is dropped, so "/abs/file" lands at dest/abs/file.
  EXPECT_EQ(read_file(u.dest / "abs" / "file"), "a");
  // 04777 becomes 0755, 02755 becomes 0755 and 0666 becomes 0644. Set-user-id and set-group-id
  // bits are cleared, and group and other write bits are dropped.
  EXPECT_EQ(mode_of(u.dest / "dot" / "suid"), fs::perms(0755));
  EXPECT_EQ(mode_of(u.dest / "gid"), fs::perms(0755));
  EXPECT_EQ(mode_of(u.dest / "plain"), fs::perms(0644));
  // A link count of 2 shows "again" became a real hard link to plain inside dest, not a copy.
  EXPECT_EQ(fs::hard_link_count(u.dest / "plain"), 2u);
  // The directory's sticky bit is cleared.
  EXPECT_EQ(mode_of(u.dest / "sticky") & fs::perms::sticky_bit, fs::perms::none);
  EXPECT_EQ(u.outside_dest(), std::vector<std::string>{});

  // ZIP names lose parent components, leading slashes and drive letters.
  Unpack z;
  z.run("b.zip", testkit::make_zip({
                     {.type = Type::File, .name = "../up/x", .data = "1"},
                     {.type = Type::File, .name = "/root/y", .data = "2"},
                     {.type = Type::File, .name = "C:/win/z", .data = "3"},
                 }));
  // Traced: "../up/x" becomes up/x, "/root/y" becomes root/y and "C:/win/z" becomes win/z. The
  // listing is compared in sorted order.
  EXPECT_EQ(test::listing(z.dest), (std::vector<std::string>{"root", "root/y", "up", "up/x", "win", "win/z"}));
  EXPECT_EQ(z.outside_dest(), std::vector<std::string>{});
}

TEST(Archives, DownloadChecksAndOtherNames) {
  const std::string tarball = testkit::make_tar_gz({{.type = Type::File, .name = "f", .data = "x"}});
  {
    SCOPED_TRACE("a name that is no archive is fetched and not unpacked");
    Unpack u;
    // A non-archive name still gets an empty dest. The fetched file is kept neither there nor
    // elsewhere under work.
    u.run("notes.txt", "plain text");
    EXPECT_TRUE(fs::is_directory(u.dest));
    EXPECT_TRUE(fs::is_empty(u.dest));
    EXPECT_EQ(u.outside_dest(), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("digest");
    Unpack u;
    // The digest is taken over a copy with _sha256 and the copy is removed, so it does not appear
    // in outside_dest.
    write_file(u.work / "copy", tarball);
    const std::string digest = _sha256(u.work / "copy");
    fs::remove(u.work / "copy");
    // Sixty-four hex characters give a digest of the right length that does not match.
    EXPECT_NE(failure_of([&] { u.run("a.tgz", tarball, std::string(64, 'a')); }).message.find("SHA-256 mismatch"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(u.dest));
    // The same Unpack is reused: run re-registers the route, and the correct digest now lets the
    // archive unpack.
    u.run("a.tgz", tarball, digest);
    EXPECT_EQ(read_file(u.dest / "f"), "x");
  }
  {
    SCOPED_TRACE("a short transfer");
    Unpack u;
    // The stub is scripted to cut the body short, so the archive arrives incomplete.
    u.stub.on("GET", "/dl/a.tar.gz", ScriptedResponse{.body = tarball, .truncate_after = 10});
    // A short transfer must fail rather than unpack a broken archive.
    EXPECT_EQ(failure_of([&] { _download_extract(u.stub.url() + "/dl/a.tar.gz", u.dest); }).kind, "RuntimeError");
    EXPECT_EQ(u.outside_dest(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(u.dest));
  }
  {
    SCOPED_TRACE("an existing folder is replaced only by a complete one");
    Unpack u;
    // The existing folder's file must survive a failed download and vanish on a good one.
    write_file(u.dest / "old", "old");
    u.stub.on("GET", "/dl/a.tar.gz", ScriptedResponse{.status = 404});
    EXPECT_EQ(failure_of([&] { _download_extract(u.stub.url() + "/dl/a.tar.gz", u.dest); }),
              (testkit::Failure{"RuntimeError", "HTTP Error 404: Not Found"}));
    EXPECT_EQ(read_file(u.dest / "old"), "old");
    // The listing holding only "f" shows the folder is replaced whole, not merged with the old
    // content.
    u.run("a.tar.gz", tarball);
    EXPECT_EQ(test::listing(u.dest), std::vector<std::string>{"f"});
    EXPECT_EQ(u.outside_dest(), std::vector<std::string>{});
    // The last recorded request is the successful download, which carries this User-Agent.
    const auto request = u.stub.requests().back();
    EXPECT_EQ(request.header("User-Agent"), "zantrel-anpr");
  }
}

}  // namespace
}  // namespace zantrel::mmc_local
