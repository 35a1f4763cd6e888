#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "assert.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "unique_fd.hpp"
#include "write_all.hpp"

namespace kestrelane {
namespace {

// The temporary file of a replacement is named after its target, so that a crash leaves
// something the next start can recognise and remove: ".NAME.tmp-" and six characters.
constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporarySuffixLength = 6;  // the XXXXXX of mkostemp

// Flushes a file's data and metadata to stable storage.
bool syncFile(int fd) {
  for (;;) {
    if (platform::syncFileDurably(fd)) return true;
    if (errno != EINTR) return false;
  }
}

struct SplitPath {
  std::string dir;  // with its trailing "/", or "./" for a bare name
  std::string base;
};

SplitPath splitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"./", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::string temporaryPrefix(const SplitPath& parts) {
  return parts.dir + "." + parts.base + std::string(kTemporaryInfix);
}

// Makes a new directory entry durable: the entry lives in the directory, not in the file.
void syncDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) syncFile(fd.get());
}

bool writeAndSync(int fd, std::string_view content) {
  return writeAll(fd, content) && syncFile(fd);
}

bool create(const std::string& path, std::string_view content, mode_t mode) {
  // O_EXCL with O_NOFOLLOW: if something appeared meanwhile, this fails and the caller goes on
  // with what is there now. The kernel applies the umask to `mode`.
  Fd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
  if (fd.get() < 0) return false;
  const bool ok = writeAndSync(fd.get(), content);
  if (ok) syncDirectory(splitPath(path).dir);
  return ok;
}

bool writeInPlace(const std::string& path, std::string_view content, mode_t newFileMode) {
  // Follows symbolic links, and creates the target of a dangling one as a plain open would.
  // O_NONBLOCK keeps a FIFO without a reader from hanging the open (it fails with ENXIO); the
  // type check below then refuses anything that is not a regular file before it is truncated.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, newFileMode));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::ftruncate(fd.get(), 0) != 0) return false;
  return writeAndSync(fd.get(), content);
}

// Replaces the regular file `path`, described by `old`, by a new inode that carries its mode,
// owner and group. Gives false without touching `path` when the new inode cannot be made
// identical or the directory refuses it; a rename that fails leaves the old file in place.
bool replace(const std::string& path, const struct stat& old, std::string_view content) {
  const SplitPath parts = splitPath(path);
  std::string temp = temporaryPrefix(parts) + std::string(kTemporarySuffixLength, 'X');
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return false;
  const mode_t mode = old.st_mode & 07777;
  bool ok = true;
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) ok = false;
  // The group of a new file comes from the process or a set-group-ID directory; carry the old
  // one over. Ownership before mode: a chown clears the set-ID bits.
  if (ok && now.st_gid != old.st_gid &&
      ::fchown(fd.get(), static_cast<uid_t>(-1), old.st_gid) != 0) {
    ok = false;
  }
  if (ok && ::fchmod(fd.get(), mode) != 0) ok = false;
  // Extended attributes, an access control list among them: another service's read access may
  // rest on one. A new file may also have inherited a default list that the old one lacks. Set
  // after the mode, which a list carries as well (a consistent one, as the old file's is).
  if (ok && !platform::copyFileAttributes(path, fd.get())) ok = false;
  // The kernel may drop bits silently (set-group-ID for a group the process is not in).
  if (ok && (::fstat(fd.get(), &now) != 0 || now.st_uid != old.st_uid || now.st_gid != old.st_gid ||
             (now.st_mode & 07777) != mode)) {
    ok = false;
  }
  if (ok) ok = writeAndSync(fd.get(), content);
  if (::close(fd.release()) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  syncDirectory(parts.dir);
  return true;
}

}  // namespace

std::optional<std::string> readWholeFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string content;
  // One byte more than the size, so that a file that did not grow is read in one pass. Once the
  // size that fstat gave has been read, a short read is the end of the file, and the read that
  // would give 0 is skipped. A file that reports no size (a kernel's virtual file) may come in
  // short pieces, so it is read until a read gives 0.
  const auto size = static_cast<std::size_t>(st.st_size);
  content.resize(size > 0 ? size + 1 : 4096);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) content.resize(content.size() * 2);
    const std::size_t room = content.size() - used;
    const ssize_t n = ::read(fd.get(), content.data() + used, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    used += static_cast<std::size_t>(n);
    if (n == 0 || (size > 0 && used >= size && static_cast<std::size_t>(n) < room)) break;
  }
  content.resize(used);
  return content;
}

StoreMethod chooseStoreMethod(const PathFacts& facts) {
  if (!facts.exists) return StoreMethod::kCreate;
  if (facts.regular && !facts.symlink && facts.links == 1 && facts.owner == facts.self &&
      !facts.writeDenied) {
    return StoreMethod::kReplace;
  }
  return StoreMethod::kInPlace;
}

bool storeFile(const std::string& path, std::string_view content, mode_t newFileMode) {
  struct stat st {};
  PathFacts facts;
  facts.self = ::geteuid();
  if (::lstat(path.c_str(), &st) == 0) {
    facts.exists = true;
    facts.symlink = S_ISLNK(st.st_mode);
    facts.regular = S_ISREG(st.st_mode);
    facts.links = st.st_nlink;
    facts.owner = st.st_uid;
    // The kernel's own check for the effective ids, access control lists and root's override
    // included. Anything but a clear refusal is left for the writes themselves to find.
    facts.writeDenied = facts.regular &&
                        ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 &&
                        (errno == EACCES || errno == EPERM || errno == EROFS);
  } else if (errno != ENOENT) {
    // Not even looked at (a path through a file, no search permission): a plain open would fail
    // the same way.
    return false;
  }
  switch (chooseStoreMethod(facts)) {
    case StoreMethod::kCreate:
      // Lost a race with whoever made the file meanwhile: write into theirs.
      return create(path, content, newFileMode) || writeInPlace(path, content, newFileMode);
    case StoreMethod::kReplace:
      return replace(path, st, content) || writeInPlace(path, content, newFileMode);
    case StoreMethod::kInPlace:
      return writeInPlace(path, content, newFileMode);
  }
  KESTRELANE_ASSERT(false, "every store method is handled above");
}

void removeStaleTemporaries(const std::string& path) {
  const SplitPath parts = splitPath(path);
  const std::string prefix = "." + parts.base + std::string(kTemporaryInfix);
  Fd owned(::open(parts.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int fd = owned.get();
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) return;
  owned.release();  // the directory stream's now, closed by closedir
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() != prefix.size() + kTemporarySuffixLength || !name.starts_with(prefix)) {
      continue;
    }
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(fd, entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

bool makeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  std::string cleaned = cleanFilePath(path);
  std::size_t pos = 0;
  for (;;) {
    pos = cleaned.find('/', pos + 1);
    const std::string prefix = cleaned.substr(0, pos);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  return ::stat(cleaned.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kestrelane
