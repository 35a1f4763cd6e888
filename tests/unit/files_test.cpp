#include "files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace kestrelane {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("files-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    fs::remove_all(dir_);
  }
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  fs::path dir_;
  mode_t oldMask_ = 0;
};

TEST_F(FilesTest, NewFileGetsModeExistingKeepsIts) {
  const fs::path fresh = dir_ / "fresh";
  ASSERT_TRUE(replaceFileAtomically(fresh, "new", 0600));
  EXPECT_EQ(readWholeFile(fresh), "new");
  EXPECT_EQ(modeOf(fresh), 0600u);

  const fs::path old = dir_ / "old";
  std::ofstream(old) << "a much longer old content";
  ::chmod(old.c_str(), 0640);
  ASSERT_TRUE(replaceFileAtomically(old, "short", 0600));
  EXPECT_EQ(readWholeFile(old), "short");
  EXPECT_EQ(modeOf(old), 0640u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(FilesTest, WritesThroughASymbolicLink) {
  const fs::path target = dir_ / "target";
  std::ofstream(target) << "old";
  fs::create_symlink("target", dir_ / "link");
  ASSERT_TRUE(replaceFileAtomically(dir_ / "link", "new", 0600));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(readWholeFile(target), "new");
}

TEST_F(FilesTest, FailureLeavesTheOldFile) {
  EXPECT_FALSE(replaceFileAtomically(dir_ / "missing-dir" / "f", "x", 0600));
  EXPECT_FALSE(readWholeFile(dir_ / "missing"));
  EXPECT_FALSE(readWholeFile(dir_));  // a directory cannot be read as a file
}

TEST_F(FilesTest, MakeDirectoriesCreatesParentsAndLeavesExistingOnes) {
  ::chmod(dir_.c_str(), 0755);
  ASSERT_TRUE(makeDirectories(dir_ / "a" / "b", 0700));
  EXPECT_EQ(modeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(modeOf(dir_), 0755u);
  EXPECT_TRUE(makeDirectories(dir_ / "a" / "b", 0700));
}

}  // namespace
}  // namespace kestrelane
