#include "internal/base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <vector>

#include "internal/base/log_writer.h"
#include "internal/base/logger.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  testutil::TempDir tmp_;
  std::string dir_;
};

TEST_F(FilesTest, ReadMissingFileTellsNotExist) {
  auto r = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsNotExist());
  EXPECT_EQ(r.error().message(), "open " + dir_ + "/nope: no such file or directory");
}

// Anything but a regular file is refused at once; a FIFO must not block the read in open
// (a configuration or credential path pointing at one used to hang start-up for ever).
TEST_F(FilesTest, ReadRefusesAnythingButARegularFile) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sub = dir_ + "/sub";
  ASSERT_TRUE(MkdirAll(sub, 0700));
  for (const std::string& p : {fifo, std::string("/dev/null"), sub}) {
    SCOPED_TRACE(p);
    auto pending = std::async(std::launch::async, [p] { return ReadFile(p); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Release the stuck reader so the test can end.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      FAIL() << "the read blocked";
    }
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open " + p + ": not a regular file");
    EXPECT_FALSE(r.error().IsNotExist());
  }
}

TEST_F(FilesTest, AtomicWriteReplacesWithModeAndRemovesLeftoverTemp) {
  std::string path = dir_ + "/config.yaml";
  std::string tmp = path + ".tmp";
  ASSERT_TRUE(WriteFileAtomic(path, "old", {.mode = 0644}));
  // A leftover temp file with a loose mode must not be reused.
  ASSERT_TRUE(WriteFileAtomic(tmp, "stale", {.mode = 0666}));
  ASSERT_TRUE(WriteFileAtomic(path, "new", {.mode = 0600, .temp_path = tmp}));
  EXPECT_EQ(*ReadFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(FileExists(tmp));
  auto big = ReadFile(path, 2);
  EXPECT_FALSE(big);
}

// The replacement keeps the former file's owner, group and mode when asked, then takes the
// owner given (root only: only root may chown).
TEST_F(FilesTest, KeepOwnerAndModeCarryTheFormerFileAcross) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  std::string path = dir_ + "/auth.yaml";
  ASSERT_TRUE(WriteFileAtomic(path, "old", {.mode = 0640}));
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "new", {.keep_mode = true, .keep_owner = true}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_TRUE(WriteFileAtomic(path, "newer", {.keep_owner = true, .owner = FileOwner{4242, 4343}}));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No former file: the writer's own owner and the given mode, and no failure.
  std::string fresh = dir_ + "/fresh.yaml";
  ASSERT_TRUE(WriteFileAtomic(fresh, "x", {.mode = 0644, .keep_mode = true, .keep_owner = true}));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(FilesTest, NoReplaceRefusesExistingTarget) {
  std::string path = dir_ + "/sealed";
  ASSERT_TRUE(WriteFileAtomic(path, "first", {.mode = 0600, .no_replace = true}));
  auto again = WriteFileAtomic(path, "second", {.mode = 0600, .no_replace = true});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(std::errc::file_exists));
  ASSERT_NE(again.error().payload<AtomicWriteStage>(), nullptr);
  EXPECT_EQ(*again.error().payload<AtomicWriteStage>(), AtomicWriteStage::Rename);
  EXPECT_EQ(*ReadFile(path), "first");
  // Nothing but the target is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(FilesTest, UnwritableDirectoryFailsAtCreate) {
  if (geteuid() == 0) {
    // root ignores directory modes; a missing directory fails the same step.
    auto r = WriteFileAtomic(dir_ + "/missing/x", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error().payload<AtomicWriteStage>(), AtomicWriteStage::Create);
    return;
  }
  ::chmod(dir_.c_str(), 0500);
  auto r = WriteFileAtomic(dir_ + "/x", "x");
  ::chmod(dir_.c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().payload<AtomicWriteStage>(), AtomicWriteStage::Create);
}

// Links are followed to the file they end at, made or not; the place is the directory that
// holds it and its name there.
TEST_F(FilesTest, ResolveForWriteFollowsLinks) {
  namespace fs = std::filesystem;
  fs::create_directories(dir_ + "/real");
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/real/f", "x"));
  fs::create_symlink("real/f", dir_ + "/rel");
  fs::create_symlink(dir_ + "/rel", dir_ + "/chain");
  fs::create_symlink("real/not-yet", dir_ + "/dangling");
  fs::create_symlink(dir_ + "/dangling", dir_ + "/dangling-chain");
  fs::create_symlink("real", dir_ + "/dirlink");
  fs::create_symlink("loop-b", dir_ + "/loop-a");
  fs::create_symlink("loop-a", dir_ + "/loop-b");
  const struct {
    std::string path;
    std::string want;  // the path shown; empty: fails
    bool exists;
  } cases[] = {
      {dir_ + "/real/f", dir_ + "/real/f", true},
      {dir_ + "/rel", dir_ + "/real/f", true},
      {dir_ + "/chain", dir_ + "/real/f", true},
      {dir_ + "/dangling", dir_ + "/real/not-yet", false},
      {dir_ + "/dangling-chain", dir_ + "/real/not-yet", false},
      {dir_ + "/dirlink/f", dir_ + "/real/f", true},
      {dir_ + "/real/../real/./f", dir_ + "/real/../real/./f", true},
      {dir_ + "/missing", dir_ + "/missing", false},
      {dir_ + "/loop-a", "", false},
      {dir_ + "/missing-dir/f", "", false},
      {dir_ + "/real", dir_ + "/real", true},  // a directory is what it is; writers fail on it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ResolveForWrite(c.path);
    if (c.want.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->path, c.want);
    EXPECT_EQ(got->name, fs::path(c.want).filename().string());
    EXPECT_EQ(got->exists, c.exists);
    struct stat here {
    }, there{};
    ASSERT_EQ(::fstat(got->dir.get(), &here), 0);
    ASSERT_EQ(::stat(fs::path(c.want).parent_path().c_str(), &there), 0);
    EXPECT_EQ(here.st_ino, there.st_ino);
  }
  auto missing = ResolveForWrite(dir_ + "/missing-dir/f");
  EXPECT_TRUE(missing.error().IsNotExist());
}

// A tool run as root follows a link only when the link belongs to root or to the user running
// it and its target lies in a directory that belongs to root or that user. 4242 stands for the
// service user, 4343 for anybody else.
TEST_F(FilesTest, LinkRuleOfAToolRunAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links to other users";
  namespace fs = std::filesystem;
  const std::string root = dir_ + "/root-only";  // root's directory
  const std::string svc = dir_ + "/service";     // the service user's
  ASSERT_TRUE(MkdirAll(root, 0700));
  ASSERT_TRUE(MkdirAll(svc, 0700));
  ASSERT_EQ(::chown(svc.c_str(), 4242, 4242), 0);
  ASSERT_TRUE(WriteFileAtomic(root + "/victim", "root's"));
  ASSERT_TRUE(WriteFileAtomic(svc + "/own", "service's"));
  // link name, its text, its owner
  auto link = [&](const std::string& name, const std::string& text, uid_t owner) {
    const std::string p = svc + "/" + name;
    fs::create_symlink(text, p);
    EXPECT_EQ(::lchown(p.c_str(), owner, owner), 0) << p;
    return p;
  };
  const std::string planted = link("planted", root + "/victim", 4242);
  const std::string plantedNew = link("planted-new", root + "/not-yet", 4242);
  const std::string rootsToSvcDir = link("roots-to-service-dir", svc + "/own", 0);
  const std::string rootsToRootDir = link("roots-to-root-dir", root + "/victim", 0);
  const std::string rootsNew = link("roots-new", root + "/made-later", 0);
  const std::string chainThroughPlanted = link("chain", planted, 0);
  const std::string svcDirLink = link("dir", root, 4242);
  const std::string othersToSvcDir = link("others", svc + "/own", 4343);
  const struct {
    std::string path;
    std::optional<uid_t> runningUser;  // none: root itself
    std::string refusedLink;           // empty: followed
    std::string why;
  } cases[] = {
      {planted, {}, planted, "it belongs to uid 4242"},
      {plantedNew, {}, plantedNew, "it belongs to uid 4242"},
      {rootsToSvcDir, {}, rootsToSvcDir, "its target's directory " + svc + " belongs to uid 4242"},
      {rootsToRootDir, {}, "", ""},
      {rootsNew, {}, "", ""},
      // root's own link to a link in the service user's directory: refused at root's link.
      {chainThroughPlanted,
       {},
       chainThroughPlanted,
       "its target's directory " + svc + " belongs to uid 4242"},
      {svcDirLink + "/victim", {}, svcDirLink, "it belongs to uid 4242"},
      // Run by the service user itself (as root would be, with its own links trusted).
      {planted, 4242, "", ""},
      {rootsToSvcDir, 4242, "", ""},
      {othersToSvcDir, 4242, othersToSvcDir, "it belongs to uid 4343"},
      // A file that is no link is where it is, whoever owns its directory.
      {svc + "/own", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.runningUser ? " run by " + std::to_string(*c.runningUser) : ""));
    internal::SetLinkRuleUser(c.runningUser);
    auto got = ResolveForWrite(c.path);
    auto written = WriteFileAtomic(c.path, "credentials", {.follow_links = true});
    internal::SetLinkRuleUser(std::nullopt);
    if (c.refusedLink.empty()) {
      EXPECT_TRUE(got) << got.error().message();
      EXPECT_TRUE(written) << written.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "refusing to follow link " + c.refusedLink + ": " + c.why +
                                         ", not to root or to the user running this tool");
    EXPECT_TRUE(got.error().Is(std::errc::operation_not_permitted));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), got.error().message());
    EXPECT_EQ(*written.error().payload<AtomicWriteStage>(), AtomicWriteStage::Resolve);
  }
  // What was refused was left as it was: root's file, no new file, every link a link.
  EXPECT_EQ(*ReadFile(root + "/victim"), "credentials");  // written through root's own link
  EXPECT_FALSE(FileExists(root + "/not-yet"));
  EXPECT_TRUE(FileExists(root + "/made-later"));
  for (const auto& l : {planted, plantedNew, chainThroughPlanted, svcDirLink}) {
    EXPECT_TRUE(fs::is_symlink(l)) << l;
  }
}

// Which of the rule's cases reach the victim: a refusal leaves it as it was.
TEST_F(FilesTest, RefusedLinkLeavesTheTargetAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links to other users";
  const std::string victim = dir_ + "/victim";
  ASSERT_TRUE(WriteFileAtomic(victim, "root's", {.mode = 0600}));
  const std::string link = dir_ + "/auth.yaml";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), 4242, 4242), 0);
  EXPECT_FALSE(WriteFileAtomic(link, "x", {.follow_links = true, .owner = FileOwner{4242, 4242}}));
  EXPECT_FALSE(OpenTrustedRegular(link));
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*ReadFile(victim), "root's");
  // Not following: the link itself is what gets replaced.
  ASSERT_TRUE(WriteFileAtomic(link, "x"));
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(*ReadFile(victim), "root's");
}

// Opening for reading takes regular files only.
TEST_F(FilesTest, OpenTrustedRegular) {
  const std::string file = dir_ + "/key";
  ASSERT_TRUE(WriteFileAtomic(file, "0123456789"));
  struct stat st {};
  auto fd = OpenTrustedRegular(file, &st);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(*ReadFd(fd->get(), file), "0123456789");
  EXPECT_EQ(st.st_size, 10);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {fifo, dir_}) {
    auto bad = OpenTrustedRegular(p);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "open " + p + ": not a regular file");
  }
  auto missing = OpenTrustedRegular(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
}

// Who besides root could change what a path leads to: the first such entry, on the path as
// written and on the links' targets. 4242 stands for the service user, 4343 for its group.
TEST_F(FilesTest, FindOtherWriterNamesTheFirstEntryAnotherUserControls) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give entries to other users";
  namespace fs = std::filesystem;
  using K = OtherWriter::Kind;
  const std::string root = dir_ + "/root-only";
  const std::string svc = dir_ + "/service";
  const std::string grp = dir_ + "/group-writable";
  const std::string sticky = dir_ + "/sticky";
  for (const auto& d : {root, svc, svc + "/sub", grp, sticky}) ASSERT_TRUE(MkdirAll(d, 0700));
  ASSERT_EQ(::chown(svc.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown((svc + "/sub").c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown(grp.c_str(), 0, 4343), 0);
  ASSERT_EQ(::chmod(grp.c_str(), 0770), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  ASSERT_TRUE(WriteFileAtomic(root + "/file", "x"));
  ASSERT_TRUE(WriteFileAtomic(root + "/theirs", "x", {.owner = FileOwner{4242, 4242}}));
  ASSERT_TRUE(WriteFileAtomic(root + "/group-rw", "x", {.mode = 0660}));
  ASSERT_EQ(::chown((root + "/group-rw").c_str(), 0, 4343), 0);
  ASSERT_TRUE(WriteFileAtomic(root + "/group-ro", "x", {.mode = 0640}));
  ASSERT_EQ(::chown((root + "/group-ro").c_str(), 0, 4343), 0);
  ASSERT_TRUE(WriteFileAtomic(root + "/everyone", "x", {.mode = 0666}));
  ASSERT_TRUE(WriteFileAtomic(sticky + "/roots", "x"));
  ASSERT_TRUE(WriteFileAtomic(sticky + "/users", "x", {.owner = FileOwner{4242, 4242}}));
  ASSERT_TRUE(MkdirAll(sticky + "/roots-dir", 0700));
  auto link = [](const std::string& text, const std::string& at, uid_t owner) {
    fs::create_symlink(text, at);
    EXPECT_EQ(::lchown(at.c_str(), owner, owner), 0) << at;
    return at;
  };
  const std::string rootsLinkToSvc = link(svc + "/f", root + "/to-service", 0);
  const std::string rootsLinkToRoot = link("file", root + "/to-file", 0);
  const std::string theirLink = link(root + "/file", root + "/their-link", 4242);
  const std::string linkedDir = link(svc + "/sub", root + "/linked-dir", 0);
  const struct {
    std::string path;
    std::optional<OtherWriter> want;
  } cases[] = {
      {root + "/file", std::nullopt},
      {root + "/not-yet", std::nullopt},
      {root + "/not-yet/below/f", std::nullopt},
      {root + "/group-ro", std::nullopt},
      {root + "/theirs", OtherWriter{root + "/theirs", K::User, 4242, 0}},
      {root + "/group-rw", OtherWriter{root + "/group-rw", K::Group, 0, 4343}},
      {root + "/everyone", OtherWriter{root + "/everyone", K::Everyone, 0, 0}},
      {svc + "/f", OtherWriter{svc, K::User, 4242, 0}},
      // The first: the service user's directory above its other one.
      {svc + "/sub/f", OtherWriter{svc, K::User, 4242, 0}},
      {svc + "/missing/f", OtherWriter{svc, K::User, 4242, 0}},
      {grp + "/f", OtherWriter{grp, K::Group, 0, 4343}},
      // Root's entries in root's sticky directory stay put; a name not made yet, or another
      // user's entry there, does not.
      {sticky + "/roots", std::nullopt},
      {sticky + "/roots-dir/f", std::nullopt},
      {sticky + "/not-yet", OtherWriter{sticky, K::Everyone, 0, 0}},
      {sticky + "/users", OtherWriter{sticky, K::Everyone, 0, 0}},
      // Links: root's own link to root's file is fine; one into the service user's directory,
      // or a link of the service user's, is not.
      {rootsLinkToRoot, std::nullopt},
      {rootsLinkToSvc, OtherWriter{svc, K::User, 4242, 0}},
      {theirLink, OtherWriter{theirLink, K::User, 4242, 0}},
      {linkedDir + "/f", OtherWriter{svc, K::User, 4242, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = FindOtherWriter(c.path);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->has_value(), c.want.has_value()) << (*got ? (*got)->path : "");
    if (!c.want) continue;
    EXPECT_EQ((*got)->path, c.want->path);
    EXPECT_EQ((*got)->kind, c.want->kind);
    EXPECT_EQ((*got)->uid, c.want->uid);
    EXPECT_EQ((*got)->gid, c.want->gid);
  }
  // A relative path is judged from "/" through the working directory.
  const std::string cwd = fs::current_path();
  fs::current_path(svc);
  auto relative = FindOtherWriter("f");
  fs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error().message();
  ASSERT_TRUE(*relative);
  EXPECT_EQ((*relative)->path, svc);
}

// An access ACL is another writer where it lets a named user other than root, or a named group
// other than root's, write (its mask letting the write through); entries the mask holds back,
// root's own, read-only ones and default ACLs are not. 4242 stands for the service user, 4343
// for its group. An NFSv4 ACL, or an ACL that cannot be read, leaves the judge unable to tell.
TEST_F(FilesTest, FindOtherWriterReadsAccessACLs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to judge as root";
  using K = OtherWriter::Kind;
  const std::string root = dir_ + "/root-only";
  ASSERT_TRUE(MkdirAll(root, 0700));
  auto setACL = [](const std::string& path, const char* text, acl_type_t type) {
    acl_t acl = ::acl_from_text(text);
    ASSERT_NE(acl, nullptr) << text;
    EXPECT_EQ(::acl_set_file(path.c_str(), type, acl), 0) << path << ": " << std::strerror(errno);
    ::acl_free(acl);
  };
  const struct {
    std::string name;
    bool dir;
    const char* access;
    const char* defaults;             // directories only; null: none
    std::optional<OtherWriter> want;  // path: the entry itself
  } cases[] = {
      {"dir-user", true, "u::rwx,g::r-x,o::---,u:4242:rwx,m::rwx", nullptr,
       OtherWriter{"", K::User, 4242, 0, true}},
      {"dir-masked", true, "u::rwx,g::r-x,o::---,u:4242:rwx,m::r-x", nullptr, std::nullopt},
      {"dir-group", true, "u::rwx,g::r-x,o::---,g:4343:rwx,m::rwx", nullptr,
       OtherWriter{"", K::Group, 0, 4343, true}},
      {"dir-roots-entries", true, "u::rwx,g::r-x,o::---,u:0:rwx,g:0:rwx,m::rwx", nullptr,
       std::nullopt},
      {"dir-reader", true, "u::rwx,g::r-x,o::---,u:4242:r-x,g:4343:r-x,m::rwx", nullptr,
       std::nullopt},
      {"dir-default-only", true, "u::rwx,g::r-x,o::---", "u::rwx,g::r-x,o::---,u:4242:rwx,m::rwx",
       std::nullopt},
      {"file-user", false, "u::rw-,g::r--,o::---,u:4242:rw-,m::rw-", nullptr,
       OtherWriter{"", K::User, 4242, 0, true}},
      {"file-masked", false, "u::rw-,g::r--,o::---,u:4242:rw-,m::r--", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entry = root + "/" + c.name;
    if (c.dir) {
      ASSERT_TRUE(MkdirAll(entry, 0700));
      if (c.defaults != nullptr) setACL(entry, c.defaults, ACL_TYPE_DEFAULT);
    } else {
      ASSERT_TRUE(WriteFileAtomic(entry, "x"));
    }
    setACL(entry, c.access, ACL_TYPE_ACCESS);
    // A directory is judged on the way to a file in it (not made yet).
    auto got = FindOtherWriter(c.dir ? entry + "/f" : entry);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ((*got)->path, entry);
    EXPECT_EQ((*got)->kind, c.want->kind);
    EXPECT_EQ((*got)->uid, c.want->uid);
    EXPECT_EQ((*got)->gid, c.want->gid);
    EXPECT_TRUE((*got)->acl);
  }

  ASSERT_TRUE(WriteFileAtomic(root + "/plain", "x"));
  const struct {
    int found;  // what the look for an NFSv4 ACL on root-only finds
    std::string why;
  } unreadable[] = {
      {0, "it carries an NFSv4 access control list"},
      {EIO, std::strerror(EIO)},
      // A cause that is itself "not there" must not read as a part of the path not made yet.
      {ENOENT, std::strerror(ENOENT)},
  };
  for (const auto& u : unreadable) {
    SCOPED_TRACE(u.why);
    internal::SetNFS4ACLProbe(
        [&](const std::string& entry) { return entry == root ? u.found : ENODATA; });
    auto got = FindOtherWriter(root + "/plain");
    internal::SetNFS4ACLProbe(nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "reading the access control list of " + root + ": " + u.why);
  }
  auto plain = FindOtherWriter(root + "/plain");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(*plain);
}

// Directories MkdirAll makes with an owner get it, with exactly the mode asked for, whatever
// the umask; directories that were there keep theirs.
TEST_F(FilesTest, MkdirAllGivesOnlyWhatItMadeToTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "owner changes need root";
  const std::string kept = dir_ + "/kept";
  ASSERT_TRUE(MkdirAll(kept, 0700));
  const mode_t old = ::umask(077);
  auto made = MkdirAll(kept + "/a/b", 0750, FileOwner{0, 4343});
  ::umask(old);
  ASSERT_TRUE(made) << made.error().message();
  struct stat st {};
  for (const auto& d : {kept + "/a", kept + "/a/b"}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << d;
    EXPECT_EQ(st.st_gid, 4343u) << d;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << d;
  }
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A file whose owner change is required is never put in place under the wrong owner.
TEST_F(FilesTest, RequiredOwnerThatCannotBeSetWritesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const std::string path = dir_ + "/key";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto s = WriteFileAtomic(path, "k", {.owner = FileOwner{4242, 4242}, .owner_required = true});
    const auto* stage = s ? nullptr : s.error().payload<AtomicWriteStage>();
    ::_exit(stage != nullptr && *stage == AtomicWriteStage::Chmod ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            0);
}

// A kept mode passes only what its mask lets through: a secret's group may go on reading it,
// but nobody else gains or keeps anything; a certificate stays readable, written by its owner
// alone.
TEST_F(FilesTest, KeptModeDropsWhatTheMaskHoldsBack) {
  const struct {
    mode_t before, mask, after;
  } cases[] = {
      {0640, kKeepSecretMode, 0640},  {0600, kKeepSecretMode, 0600}, {0664, kKeepSecretMode, 0640},
      {0604, kKeepSecretMode, 0600},  {0666, kKeepPublicMode, 0644}, {0644, kKeepPublicMode, 0644},
      {04755, kKeepPublicMode, 0755},
  };
  const std::string path = dir_ + "/f";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.before << " " << c.mask);
    ASSERT_TRUE(WriteFileAtomic(path, "old", {.mode = c.before}));
    ASSERT_TRUE(
        WriteFileAtomic(path, "new", {.mode = 0600, .keep_mode = true, .keep_mode_mask = c.mask}));
    EXPECT_EQ(modeOf(path), c.after);
  }
}

// Files written together are replaced together or not at all: a write, sync or rename that
// fails part-way leaves every former file as it was (a file that had none is not left behind),
// and nothing else in the directory; the former files are never copied, so a full disk cannot
// stop them going back.
TEST_F(FilesTest, FilesWrittenTogetherAreReplacedTogetherOrNotAtAll) {
  auto dir = OpenDirForWrite(dir_ + "/state/cert", 0700);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_TRUE(dir->made);
  auto contents = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir->path)) {
      out[e.path().filename().string()] = *ReadFile(e.path().string());
    }
    return out;
  };
  using Files = std::map<std::string, std::string>;
  auto write = [&](const std::string& v) {
    return WriteFilesTogether(*dir, {{"tls.key", "k" + v, {.mode = 0600}},
                                     {"tls.crt", "c" + v, {.mode = 0644}},
                                     {"chain.pem", "p" + v, {.mode = 0644}}});
  };
  ASSERT_TRUE(write("1"));
  ASSERT_EQ(contents(), (Files{{"tls.key", "k1"}, {"tls.crt", "c1"}, {"chain.pem", "p1"}}));
  EXPECT_EQ(modeOf(dir->path + "/tls.key"), 0600u);
  EXPECT_EQ(modeOf(dir->path + "/tls.crt"), 0644u);

  const struct {
    const char* name;
    AtomicWriteStage stage;
    int nth;  // the call of that stage that fails
    bool chainBefore;
  } cases[] = {
      {"second write, disk full", AtomicWriteStage::Write, 2, true},
      {"third sync", AtomicWriteStage::Sync, 3, true},
      {"second rename", AtomicWriteStage::Rename, 2, true},
      {"third rename, no former chain", AtomicWriteStage::Rename, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files before = {{"tls.key", "k1"}, {"tls.crt", "c1"}};
    if (c.chainBefore) {
      before["chain.pem"] = "p1";
      ASSERT_TRUE(WriteFileAtomic(dir->path + "/chain.pem", "p1"));
    } else {
      std::filesystem::remove(dir->path + "/chain.pem");
    }
    int calls = 0;
    internal::SetAtomicWriteFault(
        [&](AtomicWriteStage s) { return s == c.stage && ++calls == c.nth ? ENOSPC : 0; });
    auto s = write("2");
    internal::SetAtomicWriteFault(nullptr);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(std::errc::no_space_on_device)) << s.error().message();
    ASSERT_NE(s.error().payload<AtomicWriteStage>(), nullptr);
    EXPECT_EQ(*s.error().payload<AtomicWriteStage>(), c.stage);
    EXPECT_EQ(contents(), before);
  }
  ASSERT_TRUE(write("3"));
  EXPECT_EQ(contents(), (Files{{"tls.key", "k3"}, {"tls.crt", "c3"}, {"chain.pem", "p3"}}));
}

// A directory opened for writers is acted on through its descriptor: a directory swapped in at
// its path later gets nothing, and an entry swapped since it was found is neither read nor
// removed.
TEST_F(FilesTest, ResolvedPlacesAreActedOnByDescriptor) {
  const std::string path = dir_ + "/cert";
  auto dir = OpenDirForWrite(path, 0700);
  ASSERT_TRUE(dir) << dir.error().message();
  auto place = PlaceIn(*dir, "tls.key");
  ASSERT_TRUE(place);
  EXPECT_FALSE(place->exists);
  ASSERT_TRUE(WriteFileAtomicAt(*place, "k1", {.mode = 0600}));
  auto found = PlaceIn(*dir, "tls.key");
  ASSERT_TRUE(found && found->exists);
  EXPECT_EQ(*ReadResolved(*found), "k1");

  std::filesystem::rename(path, dir_ + "/moved");
  ASSERT_TRUE(MkdirAll(path, 0700));
  ASSERT_TRUE(WriteFileAtomicAt(*PlaceIn(*dir, "x"), "x"));
  EXPECT_TRUE(FileExists(dir_ + "/moved/x"));
  EXPECT_FALSE(FileExists(path + "/x"));

  ASSERT_TRUE(WriteFileAtomic(dir_ + "/moved/tls.key", "swapped"));
  auto read = ReadResolved(*found);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("replaced"), std::string::npos) << read.error().message();
  auto removed = RemoveResolved(*found);
  ASSERT_FALSE(removed);
  EXPECT_EQ(*ReadFile(dir_ + "/moved/tls.key"), "swapped");
  ASSERT_TRUE(RemoveResolved(*PlaceIn(*dir, "tls.key")));
  EXPECT_FALSE(FileExists(dir_ + "/moved/tls.key"));
  EXPECT_TRUE(RemoveResolved(*PlaceIn(*dir, "tls.key")));  // nothing there: no error

  auto notDir = OpenDirForWrite(dir_ + "/moved/x", 0700);
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), "open " + dir_ + "/moved/x: not a directory");
}

// Root makes what the service reads root's, with the service account's group; anyone else
// makes it their own.
TEST(MadeForService, RootGivesTheAccountsGroup) {
  auto got = MadeForService([](const char* name) -> std::optional<std::pair<uid_t, gid_t>> {
    EXPECT_STREQ(name, "nimbrook-agent");
    return std::make_pair(uid_t{4242}, gid_t{4343});
  });
  if (::geteuid() == 0) {
    EXPECT_EQ(got, (FileOwner{0, 4343}));
  } else {
    EXPECT_FALSE(got);
  }
  EXPECT_FALSE(
      MadeForService([](const char*) { return std::optional<std::pair<uid_t, gid_t>>(); }));
}

TEST(AtomicTempName, OneRuleNamesTheTarget) {
  const std::string tmp = AtomicTempPath("/etc/nimbrook-agent/auth.yaml");
  ASSERT_TRUE(tmp.starts_with("/etc/nimbrook-agent/.auth.yaml.tmp-")) << tmp;
  EXPECT_EQ(tmp.size(), std::string("/etc/nimbrook-agent/.auth.yaml.tmp-").size() + 16);
  EXPECT_NE(tmp, AtomicTempPath("/etc/nimbrook-agent/auth.yaml"));
  EXPECT_TRUE(AtomicTempPath("config.yaml").starts_with("./.config.yaml.tmp-"));

  const struct {
    const char* name;
    bool want;
  } cases[] = {
      {".auth.yaml.tmp-0123456789abcdef", true},
      {".auth.yaml.tmp-0123456789ABCDEF", false},  // the rule writes lower case
      {".auth.yaml.tmp-0123456789abcde", false},
      {".auth.yaml.tmp-0123456789abcdef0", false},
      {".auth.yaml.tmp-0123456789abcdeg", false},
      {"auth.yaml.tmp-0123456789abcdef", false},
      {".auth.yaml.tmp.0123456789abcdef", false},
      {".auth.yaml.key.tmp-0123456789abcdef", false},  // another target's
      {".auth.yaml", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAtomicTempName(c.name, "auth.yaml"), c.want) << c.name;
  EXPECT_TRUE(IsAtomicTempName(".auth.yaml.key.tmp-0123456789abcdef", "auth.yaml.key"));
}

// Secrets are never readable by others, not even while they are being written: the temporary
// is created 0600 whatever mode the file gets in the end.
TEST_F(FilesTest, TemporaryIsPrivateFromCreation) {
  const std::string path = dir_ + "/chain.pem";
  std::optional<mode_t> seen;
  internal::SetAtomicWriteFault([&](AtomicWriteStage stage) {
    if (stage == AtomicWriteStage::Chmod) {
      for (const auto& e : std::filesystem::directory_iterator(dir_)) {
        if (IsAtomicTempName(e.path().filename().string(), "chain.pem")) {
          seen = modeOf(e.path().string());
        }
      }
    }
    return 0;
  });
  auto s = WriteFileAtomic(path, "x", {.mode = 0644});
  internal::SetAtomicWriteFault(nullptr);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(seen.has_value()) << "no temporary of the rule was seen";
  EXPECT_EQ(*seen, 0600u);
  EXPECT_EQ(modeOf(path), 0644u);
}

// Once the rename has happened the write has succeeded: a failed directory sync is reported
// to the caller's hook, or as a Warn record on standard output, never as a failure.
TEST_F(FilesTest, DirectorySyncFailureAfterTheRenameIsAWarning) {
  const std::string path = dir_ + "/config.yaml";
  ASSERT_TRUE(WriteFileAtomic(path, "old"));
  internal::SetAtomicWriteFault(
      [](AtomicWriteStage stage) { return stage == AtomicWriteStage::SyncDir ? EIO : 0; });
  std::vector<std::string> heard;
  auto hooked = WriteFileAtomic(
      path, "new", {.on_dir_sync_failure = [&](const Error& e) { heard.push_back(e.message()); }});
  ::testing::internal::CaptureStdout();
  auto logged = WriteFileAtomic(path, "newer");
  // The log goes out through its buffer: drained before the capture ends.
  base::FlushProcessLog(std::chrono::seconds(10));
  const std::string out = ::testing::internal::GetCapturedStdout();
  internal::SetAtomicWriteFault(nullptr);

  ASSERT_TRUE(hooked) << hooked.error().message();
  ASSERT_TRUE(logged) << logged.error().message();
  EXPECT_EQ(heard, std::vector<std::string>{"sync " + dir_ + ": input/output error"});
  auto rec = Json::parse(out, nullptr, false);
  ASSERT_TRUE(rec.is_object()) << out;
  EXPECT_EQ(rec["level"], "WARN");
  EXPECT_EQ(rec["msg"],
            "file replaced, but its directory could not be synced; the change may not survive a "
            "power loss");
  EXPECT_EQ(rec["path"], path);
  EXPECT_EQ(rec["err"], "sync " + dir_ + ": input/output error");
  EXPECT_EQ(*ReadFile(path), "newer");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

// Leftovers of the rule beside the given files go once they are old enough; everything else
// stays: young ones (a writer may be about to rename them), other names, other kinds of file.
TEST_F(FilesTest, StaleTemporariesBesideTargetsAreRemoved) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::system_clock::now();
  const std::string sub = dir_ + "/state";
  ASSERT_TRUE(MkdirAll(sub, 0700));
  struct Case {
    std::string path;
    std::chrono::seconds age;
    bool removed;
  };
  const std::string hex = "0123456789abcdef";
  const std::vector<Case> cases = {
      {dir_ + "/.auth.yaml.tmp-" + hex, 600s, true},
      {dir_ + "/.auth.yaml.tmp-" + hex.substr(1) + "0", 299s, false},   // too young
      {dir_ + "/.auth.yaml.tmp-" + hex.substr(1) + "1", -600s, false},  // from the future
      {dir_ + "/.auth.yaml.key.tmp-" + hex, 600s, true},
      {sub + "/.bootstrap-token.tmp-" + hex, 3600s, true},
      {dir_ + "/.auth.yaml.tmp." + hex, 600s, true},  // an earlier release's rule
      {dir_ + "/.config.yaml.tmp." + hex, 600s, true},
      {dir_ + "/.notes.txt.tmp-" + hex, 600s, false},  // not beside a file of ours
      {dir_ + "/.auth.yaml.tmp-" + hex + "0", 600s, false},
      {dir_ + "/auth.yaml.bak", 600s, false},
      // A directory whose every file is the agent's: any name of the rule.
      {sub + "/points/.r1_j1.txt.tmp-" + hex, 600s, true},
      {sub + "/points/.r1_j2.txt.tmp-" + hex.substr(1) + "0", 60s, false},
      {sub + "/points/r1_j1.txt", 600s, false},
  };
  ASSERT_TRUE(MkdirAll(sub + "/points", 0700));
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(c.path, "secret")) << c.path;
    const auto when = std::chrono::system_clock::to_time_t(now - c.age);
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, c.path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << c.path;
  }
  // Names of the rule that are not regular files stay, and a link is not followed.
  const std::string dirNamed = dir_ + "/.auth.yaml.tmp-" + hex.substr(2) + "22";
  ASSERT_TRUE(MkdirAll(dirNamed, 0700));
  const std::string target = dir_ + "/kept";
  ASSERT_TRUE(WriteFileAtomic(target, "x"));
  const std::string link = dir_ + "/.auth.yaml.tmp-" + hex.substr(2) + "33";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const timespec old[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dirNamed.c_str(), old, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);

  auto swept =
      RemoveStaleTemporaries({dir_ + "/auth.yaml", dir_ + "/auth.yaml.key",
                              sub + "/bootstrap-token", dir_ + "/missing/x", sub + "/points/*"},
                             {".auth.yaml.tmp.", ".config.yaml.tmp."}, now, 5min);
  EXPECT_EQ(swept.removed, 6u);
  EXPECT_TRUE(swept.failures.empty());
  for (const auto& c : cases) EXPECT_EQ(FileExists(c.path), !c.removed) << c.path;
  EXPECT_TRUE(std::filesystem::is_directory(dirNamed));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(FileExists(target));
}

// Run as root, the sweep leaves alone a directory another user could swap: a link the service
// user (4242) planted in its own directory must not lead root's removals into root's directory.
TEST_F(FilesTest, SweepAsRootSkipsDirectoriesAnotherUserControls) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories to other users";
  using namespace std::chrono_literals;
  const auto now = std::chrono::system_clock::now();
  const std::string rootOnly = dir_ + "/root-only";
  const std::string svc = dir_ + "/service";
  ASSERT_TRUE(MkdirAll(rootOnly, 0700));
  ASSERT_TRUE(MkdirAll(svc, 0700));
  ASSERT_EQ(::chown(svc.c_str(), 4242, 4242), 0);
  const std::string points = svc + "/restore-points";
  ASSERT_EQ(::symlink(rootOnly.c_str(), points.c_str()), 0);
  ASSERT_EQ(::lchown(points.c_str(), 4242, 4242), 0);
  const std::string roots = rootOnly + "/.journal.tmp-0123456789abcdef";
  const std::string mine = dir_ + "/.auth.yaml.tmp-0123456789abcdef";
  for (const auto& p : {roots, mine}) {
    ASSERT_TRUE(WriteFileAtomic(p, "x"));
    const timespec old[2] = {{0, 0}, {0, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
  }
  auto swept = RemoveStaleTemporaries({points + "/*", dir_ + "/auth.yaml"}, {}, now, 5min);
  EXPECT_EQ(swept.removed, 1u);
  EXPECT_TRUE(swept.failures.empty());
  EXPECT_TRUE(FileExists(roots));
  EXPECT_FALSE(FileExists(mine));
}

TEST_F(FilesTest, MkdirAllAndDirName) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(MkdirAll(deep, 0700));
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_TRUE(MkdirAll(deep, 0700));
  EXPECT_EQ(DirName("/etc/x.yaml"), "/etc");
  EXPECT_EQ(DirName("x.yaml"), ".");
  EXPECT_EQ(DirName("/x"), "/");
}

}  // namespace
}  // namespace nimbrook::base
