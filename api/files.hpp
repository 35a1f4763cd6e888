// Whole-file reads and crash-safe replacement of small files. Every descriptor is close-on-exec.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kestrelane {

// The whole content of a regular file, or std::nullopt when it cannot be read (missing, a
// directory, no permission).
std::optional<std::string> readWholeFile(const std::string& path);

// Replaces the file at `path` with `content` so that readers and a crash at any moment see
// either the old or the new content: a temporary file in the same directory is written, synced
// and renamed over the target. A symbolic link is followed and its target replaced. An existing
// file keeps its permission bits; a new one gets `newFileMode` (subject to the umask).
// Gives false on any failure, leaving the old file in place.
bool replaceFileAtomically(const std::string& path, const std::string& content, mode_t newFileMode);

// Creates the directory and its missing parents with `mode` (subject to the umask); existing
// directories are left as they are. Gives false on failure.
bool makeDirectories(const std::string& path, mode_t mode);

}  // namespace kestrelane
