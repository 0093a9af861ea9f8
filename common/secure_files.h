// Whole-file reads and writes for the native stores and the workspace
// commands. Store files are private to the user (folders 0700, files 0600,
// symbolic links not followed); every whole-file write goes to a temporary
// file in the same folder, is flushed, then renamed over the old file, so a
// failed or interrupted write leaves the old file byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"

namespace vexal::common::platform {

using std::filesystem::path;

// Creates `dir` with every missing parent; folders made here get `mode`
// (0700 for private stores). An existing folder is success.
std::error_code create_folders(const path& dir, unsigned mode = 0700);

enum class FileKind { regular, directory, symlink, other };

struct FileInfo {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;  // milliseconds since 1970 (may be negative)
  // What tells one version of a file from another without reading it.
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;  // the last change of the file or its metadata
  std::uint64_t file_id = 0;    // the file system's number of the file
  std::uint64_t device = 0;
};

// Metadata of `p` itself (a symbolic link is reported as one).
std::error_code file_info_nofollow(const path& p, FileInfo& out);

// An open file, closed on destruction.
class ReadableFile {
 public:
  ReadableFile() = default;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  ReadableFile(ReadableFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ReadableFile& operator=(ReadableFile&& o) noexcept;
  ~ReadableFile();

  // Opens for reading without blocking on FIFOs or devices. With
  // `follow_links` false, a symbolic link as last component fails (ELOOP).
  std::error_code open(const path& p, bool follow_links);
  std::error_code info(FileInfo& out) const;
  // Reads to the end, reserving `reserve` bytes first; fails with EFBIG
  // when more than `max_bytes` would be read.
  std::error_code read_all(std::string& out, std::uint64_t reserve, std::uint64_t max_bytes) const;

 private:
  int fd_ = -1;
};

// The folder a program keeps its own files in (~/.vexal-ide, <data>/vexal-ide). The user may
// have made it a link to a folder elsewhere (another disk, a synced folder), and the link is
// followed. But every link on the way, and the folder it ends in, must be the user's (or
// root's), and that folder must not be writable by everyone: otherwise another user could
// read what is kept there (the session token) or swap it. A real folder of the user's that
// everyone may write is made private (0700) instead, as it would have been made. What cannot
// be looked at (nothing there yet, a file in the way) is left to the file operations, which
// say what is wrong. Gives the folder the files land in, or why it is refused.
Result<path> own_folder(const path& dir);

// Reads a whole store file (no links followed, regular files only).
std::error_code read_private_file(const path& p, std::string& out);

struct WriteOptions {
  // Mode of a file made anew; none means the usual 0666 less the umask.
  std::optional<unsigned> new_file_mode = 0600;
  // An existing file keeps its mode (workspace files); otherwise the file
  // gets new_file_mode.
  bool keep_existing_mode = false;
  // A symbolic link at `p` is written through: its target is replaced.
  // Otherwise the link itself is replaced by the new file.
  bool follow_links = false;
  // When no temporary file can be made in the folder (no write access to
  // the folder), write the file in place instead.
  bool in_place_fallback = false;

  // How a file of the user's project is written: it keeps its mode and
  // stays the target of a link, and a read-only folder is written in place.
  static WriteOptions user_file() {
    WriteOptions o;
    o.new_file_mode = std::nullopt;
    o.keep_existing_mode = true;
    o.follow_links = true;
    o.in_place_fallback = true;
    return o;
  }
};

// Replaces the whole content of `p` with `data`.
std::error_code write_file_replacing(const path& p, std::string_view data, const WriteOptions& options);

struct FolderEntry {
  std::string name;                 // raw bytes of the name
  FileKind kind = FileKind::other;  // a symbolic link is FileKind::symlink
};

// Lists one level of `dir` in the file system's order, without "." and "..".
// An entry that cannot be read ends the listing: with `fail_on_entry_error`
// its error is returned, otherwise the entries gathered so far are kept.
std::error_code list_folder(const path& dir, std::vector<FolderEntry>& out, bool fail_on_entry_error);

// What a store does with a file it cannot read: keeps its bytes as "<p>.unreadable" before
// anything can overwrite it. An older copy already there is kept (the first damage is the
// one worth looking at).
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";
std::error_code keep_unreadable_copy(const path& p, std::string_view bytes);

// Removes a file (not a folder); a folder gives EISDIR.
std::error_code remove_file(const path& p);

namespace test_hooks {
// Called after the temporary file is written and flushed, before the rename.
inline void (*before_rename)() = nullptr;
}  // namespace test_hooks

}  // namespace vexal::common::platform
