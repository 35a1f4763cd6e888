// Whole-file reads and durable writes of small files. Every descriptor is close-on-exec.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrelane {

// The whole content of a regular file, or std::nullopt when it cannot be read: missing, no
// permission, or not a regular file at all (a directory, a FIFO, a device). The open never
// blocks, so a FIFO at the path cannot stall the caller.
std::optional<std::string> readWholeFile(const std::string& path);

// How storeFile puts new content into a file.
enum class StoreMethod {
  kCreate,   // nothing at the path: a new file with the wanted mode (less the umask)
  kReplace,  // a temporary file in the same directory, synced and renamed over the old one
  kInPlace,  // the existing file opened (through any symbolic link), truncated and rewritten
};

// What storeFile learns of a path before it writes, from lstat and the process's own ids.
struct PathFacts {
  bool exists = false;   // lstat found an entry (a dangling symbolic link counts)
  bool symlink = false;  // that entry is a symbolic link
  bool regular = false;  // that entry is a regular file
  nlink_t links = 0;
  uid_t owner = 0;
  uid_t self = 0;  // the effective user id of this process
  // This process may not open the entry for writing (its mode or list says so, for the
  // effective ids); a rename in a writable directory would get past that.
  bool writeDenied = false;
};

// A rename swaps in a new inode, which would drop whatever ties the old one: its other hard
// links, a symbolic link's target, an owner this process cannot give away. So only a regular
// file with one link owned by this process, which it may write, is replaced; anything else
// existing is rewritten in place (where the open of a file it may not write fails, as any open
// for writing would, and the file stays as it is), and only a missing path is created.
StoreMethod chooseStoreMethod(const PathFacts& facts);

// Stores `content` at `path` and syncs it to stable storage; gives true when the content got
// there. The file stays the same file: its owner, group and permission bits, its access control
// list and extended attributes, its hard links and what a symbolic link points to. Where a
// replacement cannot keep all of that (the directory refuses the temporary file, the group or an
// attribute cannot be carried over), the file is written in place instead. A new file gets
// `newFileMode` less the process's file-creation mask; the mask itself is never changed. Only
// regular files are written.
bool storeFile(const std::string& path, std::string_view content, mode_t newFileMode);

// Removes the temporary files that a storeFile of `path` interrupted by a crash left beside it.
// They are never read.
void removeStaleTemporaries(const std::string& path);

// Creates the directory and its missing parents with `mode` (subject to the umask); existing
// directories are left as they are. Gives false on failure.
bool makeDirectories(const std::string& path, mode_t mode);

}  // namespace kestrelane
