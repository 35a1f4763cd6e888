#include "files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace kestrelane {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
const std::string kToken = "dGhpcyBpcyBhIG5ldyB0b2tlbiBvZiA0NCBjaGFycyE=";

TEST(ChooseStoreMethodTest, ReplacesOnlyWhatARenameLeavesTheSame) {
  struct Case {
    const char* what;
    PathFacts facts;
    StoreMethod method;
  };
  const Case cases[] = {
      {"nothing there", {}, StoreMethod::kCreate},
      {"own file, one link", {true, false, true, 1, 1000, 1000}, StoreMethod::kReplace},
      {"own file, two links", {true, false, true, 2, 1000, 1000}, StoreMethod::kInPlace},
      {"someone else's file", {true, false, true, 1, 0, 1000}, StoreMethod::kInPlace},
      {"a symbolic link", {true, true, false, 1, 1000, 1000}, StoreMethod::kInPlace},
      {"a FIFO or other non-file", {true, false, false, 1, 1000, 1000}, StoreMethod::kInPlace},
      // Written in place, its open then fails, as any open for writing would.
      {"own file it may not write",
       {true, false, true, 1, 1000, 1000, true},
       StoreMethod::kInPlace},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseStoreMethod(c.facts), c.method) << c.what;
}

class StoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "files-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0755);
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    // A directory locked against its own user (see asServerUser) is opened up to be removed.
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (S_ISDIR(statOf(entry.path()).st_mode)) ::chmod(entry.path().c_str(), 0755);
    }
    fs::remove_all(dir_);
  }
  static struct stat statOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
  }
  static void write(const fs::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
  }
  std::size_t entries(const fs::path& d) const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }
  static bool isRoot() { return ::geteuid() == 0; }
  // A group this process is in besides its own, to give a file; as root any group, nogroup.
  static std::optional<gid_t> otherGroup() {
    if (isRoot()) return kNogroup;
    gid_t groups[256];
    const int n = ::getgroups(256, groups);
    for (int i = 0; i < n; ++i) {
      if (groups[i] != ::getegid()) return groups[i];
    }
    return std::nullopt;
  }
  // The server's user: as root the user nobody, to whom the files a test gives it belong (root
  // is stopped by no permission bit); otherwise this process's own user, whom a directory
  // without its write bit stops all the same.
  static void giveToServerUser(const fs::path& p) {
    if (isRoot()) {
      ASSERT_EQ(::lchown(p.c_str(), kNobody, kNogroup), 0) << p;
    }
  }
  // Runs `body` in a child process as the server's user; gives whether it returned true.
  static bool asServerUser(const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const bool ok =
          !isRoot() || (::setgid(kNogroup) == 0 && ::setuid(kNobody) == 0);
      ::_exit(ok && body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  fs::path dir_;
  mode_t oldMask_ = 0;
};

TEST_F(StoreFileTest, NewFileGetsItsModeLessTheMaskWhichStaysUntouched) {
  ::umask(027);
  ASSERT_TRUE(storeFile(dir_ / "fresh", kToken, 0666));
  EXPECT_EQ(readWholeFile(dir_ / "fresh"), kToken);
  EXPECT_EQ(statOf(dir_ / "fresh").st_mode & 07777, 0640u);
  EXPECT_EQ(::umask(022), 027u);  // never changed to find out the mask
}

TEST_F(StoreFileTest, OwnSingleLinkFileIsReplacedKeepingModeAndGroup) {
  const std::optional<gid_t> group = otherGroup();
  if (!group) GTEST_SKIP() << "needs a group besides this process's own to give the file";
  const fs::path file = dir_ / "own";
  write(file, "a much longer old content", 0640);
  ASSERT_EQ(::chown(file.c_str(), ::geteuid(), *group), 0);
  const ino_t before = statOf(file).st_ino;
  ASSERT_TRUE(storeFile(file, kToken, 0600));
  EXPECT_EQ(readWholeFile(file), kToken);
  const struct stat st = statOf(file);
  EXPECT_NE(st.st_ino, before);  // a new inode: a crash leaves the old content or the new
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, *group);  // a new file would have had this process's group
  EXPECT_EQ(entries(dir_), 1u);    // no temporary file left
}

TEST_F(StoreFileTest, SomeoneElsesFileIsWrittenInPlace) {
  if (!isRoot()) GTEST_SKIP() << "needs root to give a file to another user (chown)";
  // Someone else's file keeps its owner, group and mode.
  const fs::path foreign = dir_ / "foreign";
  write(foreign, "old", 0640);
  ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNogroup), 0);
  const struct stat before = statOf(foreign);
  EXPECT_TRUE(storeFile(foreign, kToken, 0600));
  const struct stat after = statOf(foreign);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, kNobody);
  EXPECT_EQ(after.st_gid, kNogroup);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(readWholeFile(foreign), kToken);
  EXPECT_EQ(entries(dir_), 1u);  // no temporary file left
}

TEST_F(StoreFileTest, LinksARenameWouldBreakAreWrittenThrough) {
  // A second hard link sees the new token.
  const fs::path linked = dir_ / "linked";
  write(linked, "old", 0600);
  fs::create_hard_link(linked, dir_ / "other-name");
  // A symbolic link stays a link to the same target.
  fs::create_directory(dir_ / "secrets");
  write(dir_ / "secrets" / "real", "old", 0604);
  fs::create_symlink("secrets/real", dir_ / "link");

  const ino_t linkedBefore = statOf(linked).st_ino;
  for (const char* name : {"linked", "link"}) {
    EXPECT_TRUE(storeFile(dir_ / name, kToken, 0600)) << name;
  }
  EXPECT_EQ(statOf(linked).st_ino, linkedBefore);
  EXPECT_EQ(readWholeFile(dir_ / "other-name"), kToken);

  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(fs::read_symlink(dir_ / "link"), "secrets/real");
  EXPECT_EQ(readWholeFile(dir_ / "secrets" / "real"), kToken);
  EXPECT_EQ(statOf(dir_ / "secrets" / "real").st_mode & 07777, 0604u);
  EXPECT_EQ(entries(dir_ / "secrets"), 1u);
  EXPECT_EQ(entries(dir_), 4u);  // linked, other-name, secrets, link: nothing more
}

TEST_F(StoreFileTest, DirectoryThatRefusesTheTemporaryFile) {
  // A home whose dotfiles root provisioned for the server's user: the files are writable, the
  // directories are not (as root a directory of root's; otherwise one without its write bit).
  const fs::path locked = dir_ / "locked";
  fs::create_directory(locked);
  const fs::path file = locked / "token";
  write(file, "old", 0600);
  giveToServerUser(file);
  // A link in a directory of the user's own, into the locked one.
  const fs::path own = dir_ / "own";
  fs::create_directory(own);
  giveToServerUser(own);
  const fs::path target = locked / "target";
  write(target, "old", 0600);
  giveToServerUser(target);
  fs::create_symlink(target, own / "link");
  ::chmod(locked.c_str(), isRoot() ? 0755 : 0555);

  EXPECT_TRUE(asServerUser([&] { return storeFile(file, kToken, 0600); }));
  EXPECT_EQ(readWholeFile(file), kToken);
  EXPECT_TRUE(asServerUser([&] { return storeFile(own / "link", kToken, 0600); }));
  EXPECT_EQ(readWholeFile(target), kToken);
  EXPECT_TRUE(fs::is_symlink(own / "link"));
  // Nothing can be stored where neither the file nor the directory accepts it: that is said.
  EXPECT_FALSE(asServerUser([&] { return storeFile(locked / "missing", kToken, 0600); }));
  EXPECT_EQ(entries(locked), 2u);
}

TEST_F(StoreFileTest, WhatCannotBeWrittenIsLeftAsItIs) {
  fs::create_symlink("loop-b", dir_ / "loop-a");
  fs::create_symlink("loop-a", dir_ / "loop-b");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "directory");

  for (const char* name : {"loop-a", "fifo", "directory"}) {
    EXPECT_FALSE(storeFile(dir_ / name, kToken, 0600)) << name;  // a FIFO must not block either
  }
  EXPECT_FALSE(storeFile(dir_ / "missing-dir" / "f", kToken, 0600));
  EXPECT_TRUE(fs::is_symlink(dir_ / "loop-a"));  // not replaced by a plain file
  EXPECT_EQ(fs::read_symlink(dir_ / "loop-a"), "loop-b");
  EXPECT_TRUE(S_ISFIFO(statOf(dir_ / "fifo").st_mode));
  EXPECT_EQ(entries(dir_), 4u);
}

TEST_F(StoreFileTest, TemporariesOfAnInterruptedWriteAreRemoved) {
  write(dir_ / "token", "kept", 0600);
  write(dir_ / ".token.tmp-a1B2c3", "half", 0600);   // left by a crash
  write(dir_ / ".token.tmp-longer1", "x", 0600);     // not a name a write makes
  write(dir_ / ".other.tmp-a1B2c3", "x", 0600);      // belongs to another file
  fs::create_directory(dir_ / ".token.tmp-dir123");  // not a file
  removeStaleTemporaries((dir_ / "token").string());
  EXPECT_FALSE(fs::exists(dir_ / ".token.tmp-a1B2c3"));
  EXPECT_EQ(entries(dir_), 4u);
  EXPECT_EQ(readWholeFile(dir_ / "token"), "kept");
}

TEST_F(StoreFileTest, OnlyRegularFilesAreRead) {
  write(dir_ / "file", "content", 0600);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(readWholeFile(dir_ / "file"), "content");
  EXPECT_EQ(readWholeFile(dir_ / "empty-name-missing"), std::nullopt);
  EXPECT_EQ(readWholeFile(dir_), std::nullopt);           // a directory
  EXPECT_EQ(readWholeFile(dir_ / "fifo"), std::nullopt);  // and without waiting for a writer
  EXPECT_EQ(readWholeFile("/dev/null"), std::nullopt);    // a device
}

TEST_F(StoreFileTest, WholeContentIsReadAtEverySize) {
  // Sizes around the read's own first step: the size fstat gives, one more, and doubling after.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4095},
                                 std::size_t{4096}, std::size_t{4097}, std::size_t{100'000}}) {
    std::string content(size, 'x');
    for (std::size_t i = 0; i < size; i += 7) content[i] = static_cast<char>('a' + i % 26);
    write(dir_ / "sized", content, 0600);
    EXPECT_EQ(readWholeFile(dir_ / "sized"), content) << size;
  }
}

TEST_F(StoreFileTest, MakeDirectoriesCreatesParentsAndLeavesExistingOnes) {
  ASSERT_TRUE(makeDirectories(dir_ / "a" / "b", 0700));
  EXPECT_EQ(statOf(dir_ / "a").st_mode & 07777, 0700u);
  EXPECT_EQ(statOf(dir_ / "a" / "b").st_mode & 07777, 0700u);
  EXPECT_EQ(statOf(dir_).st_mode & 07777, 0755u);
  EXPECT_TRUE(makeDirectories(dir_ / "a" / "b", 0700));
}

}  // namespace
}  // namespace kestrelane
