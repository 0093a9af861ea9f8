/*
 * Carries out file and folder operations with POSIX calls and reports failures as errno codes,
 * except own_folder, which answers with a sentence for the user. A replacing write settles its
 * target and mode, clears old temporaries, then fills, flushes and renames a new one; where the
 * options allow, it writes in place instead. Reading goes through ReadableFile, which holds one
 * descriptor from open until it is closed, moved from or destroyed.
 */
#include "common/secure_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <vector>

namespace vexal::common::platform {
namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }
std::error_code last_error() { return errno_code(errno); }

// A path may hold a NUL, but the system stops reading there: "a\0b" would act on "a". The public
// functions refuse such a path or, in own_folder, hand it back untouched.
bool has_nul(const path& p) { return p.native().find('\0') != std::string::npos; }

FileKind kind_of(mode_t m) {
  if (S_ISREG(m)) return FileKind::regular;
  if (S_ISDIR(m)) return FileKind::directory;
  if (S_ISLNK(m)) return FileKind::symlink;
  return FileKind::other;
}

void fill_info(const struct stat& st, FileInfo& out) {
  out.kind = kind_of(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  // tv_nsec counts forward even before 1970: -2 s with 500000000 ns gives -2000 + 500 = -1500 ms.
  out.modified_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  out.file_id = static_cast<std::uint64_t>(st.st_ino);
  out.device = static_cast<std::uint64_t>(st.st_dev);
}

// The process umask, read without changing it (umask() itself would race
// with other threads creating files).
unsigned current_umask() {
  // Stays 022 when the status file cannot be read or has no Umask line. The value is read once, so
  // a later umask() call in this process is not seen here.
  static unsigned mask = 022;
  static std::once_flag once;
  std::call_once(once, [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Umask:", 0) == 0) {
        // The octal number starts after the six characters of "Umask:"; strtoul skips the white
        // space before it.
        mask = static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 8));
        break;
      }
    }
  });
  return mask;
}

std::error_code write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // write may take only part of the data, so the pointer and the count move by what it took.
    // Empty data makes no call and succeeds.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// Follows a chain of symbolic links to the path that a write would land on.
std::error_code resolve_links(path p, path& out) {
  // A path that cannot be looked at ends the chain as a success, so a link to a file not yet there
  // gives the name to create. A chain still at a link after 40 hops is reported as a loop.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      out = p;
      return {};
    }
    // Some file systems, /proc among them, report size 0 for a link; 255 bytes stand in then.
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return last_error();
    // readlink adds no ending NUL, so the length has to come from n.
    path target(std::string(buf.data(), static_cast<std::size_t>(n)));
    // A relative target counts from the link's own folder: /a/b pointing to ../c becomes /a/../c.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return errno_code(ELOOP);
}

// O_TRUNC empties the file at the open, so a write that fails later does not leave the old
// content, unlike the way by rename. `mode` matters only when the open creates the file, and the
// umask is taken off it.
std::error_code write_in_place(const path& p, std::string_view data, unsigned mode, bool follow) {
  // Non-blocking open: a FIFO nobody reads fails (ENXIO) instead of hanging the caller.
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
  int fd = ::open(p.c_str(), flags, mode);
  if (fd < 0) return last_error();
  // Only the open should not wait. With the flag left on, a full pipe would make write_all fail
  // with EAGAIN.
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  std::error_code ec = write_all(fd, data);
  // close can report a write error that was held back; an error write_all already gave takes
  // precedence.
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

// Temporary files of writes that never finished (the process was killed between writing and
// renaming) are ours by their name: "." + base + ".XXXXXX.tmp". Ones older than a write could
// take are removed before the next write of the same file.
void remove_stale_temporaries(const path& dir, const std::string& base) {
  const std::string prefix = "." + base + ".";
  constexpr std::string_view kSuffix = ".tmp";
  // For "a.txt" the size is 7 + 6 + 4 = 17. The exact size spares the temporaries of "a.txt.b",
  // which share the prefix but have 19 characters.
  const std::size_t name_size = prefix.size() + 6 + kSuffix.size();
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  const time_t stale_before = ::time(nullptr) - 30;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() != name_size || !name.starts_with(prefix) || !name.ends_with(kSuffix)) continue;
    struct stat st {};
    // The entry itself is looked at, so a link or folder with a matching name is left alone.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_mtime < stale_before)
      ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

std::error_code create_folders(const path& dir, unsigned mode) {
  if (dir.empty()) return {};
  if (has_nul(dir)) return errno_code(EINVAL);
  std::vector<path> missing;
  path p = dir;
  // Climbs from `dir` to the nearest existing folder, noting what is missing deepest first. With
  // only /a there, /a/b/c gives {/a/b/c, /a/b}, and the loop below goes backwards so that each
  // parent exists before its child. stat follows links, so a link to a folder counts as one.
  while (!p.empty()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return errno_code(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return last_error();
    missing.push_back(p);
    path parent = p.parent_path();
    // The root is its own parent; without this the climb would not end there.
    if (parent == p) break;
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      // Another process may have made the folder since the look above. That is success as long as
      // it is a folder. A trailing slash also leads here, as "a/b/" lists the same folder twice.
      if (errno != EEXIST) return last_error();
      struct stat st {};
      if (::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return errno_code(ENOTDIR);
    }
  }
  return {};
}

Result<path> own_folder(const path& dir) {
  using R = Result<path>;
  const uid_t me = ::geteuid();
  // The user and root (who can read anything anyway, and whose folder a run under sudo leaves).
  auto trusted = [me](uid_t owner) { return owner == me || owner == 0; };
  path p = dir;
  bool through_link = false;
  // Each pass looks at one path: a link is checked for its owner and exchanged for its target,
  // anything else ends the loop with an answer.
  for (int hops = 0;; ++hops) {
    struct stat st {};
    // What cannot be looked at (nothing there yet, a file in the way) is left to the file
    // operations, which say what is wrong in the system's words.
    if (has_nul(p) || ::lstat(p.c_str(), &st) != 0) return R::ok(p);
    if (S_ISLNK(st.st_mode)) {
      if (!trusted(st.st_uid))
        return R::fail(dir.string() + " is not used: " + (through_link ? "the link it leads to, " : "it is a link, ") +
                       p.string() + ", is owned by another user");
      // Forty links are followed; a forty-first is refused.
      if (hops == 40) return R::fail(dir.string() + " is not used: its links go round in a loop");
      std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
      ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
      if (n < 0) return R::ok(p);
      path target(std::string(buf.data(), static_cast<std::size_t>(n)));
      p = target.is_absolute() ? target : p.parent_path() / target;
      through_link = true;
      continue;
    }
    const std::string where = through_link ? "the folder its link leads to, " + p.string() + "," : "it";
    if (!trusted(st.st_uid)) return R::fail(dir.string() + " is not used: " + where + " is owned by another user");
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH)) {
      // Only a folder named directly and owned by the effective user is repaired; one behind a
      // link or owned by root under another user is refused unchanged.
      if (through_link || st.st_uid != me)
        return R::fail(dir.string() + " is not used: " + where + " can be written by everyone");
      // The mask keeps the owner's bits alone: 0777 becomes 0700, and 0577 becomes 0500.
      if (::chmod(p.c_str(), st.st_mode & 0700) != 0)
        return R::fail(dir.string() + " is not used: it can be written by everyone and cannot be made private: " +
                       std::strerror(errno));
    }
    return R::ok(p);
  }
}

std::error_code file_info_nofollow(const path& p, FileInfo& out) {
  if (has_nul(p)) return errno_code(EINVAL);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return last_error();
  fill_info(st, out);
  return {};
}

ReadableFile& ReadableFile::operator=(ReadableFile&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far would leak if it were overwritten. The source gets -1, so its
    // destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code ReadableFile::open(const path& p, bool follow_links) {
  if (has_nul(p)) return errno_code(EINVAL);
  // An object can be opened again: the earlier file is closed first, and stays closed if the new
  // open fails.
  if (fd_ >= 0) ::close(fd_);
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
  if (fd_ < 0) return last_error();
  return {};
}

std::error_code ReadableFile::info(FileInfo& out) const {
  struct stat st {};
  // Asks the descriptor, not the path, so the answer fits the opened file even after a rename.
  if (::fstat(fd_, &st) != 0) return last_error();
  fill_info(st, out);
  return {};
}

std::error_code ReadableFile::read_all(std::string& out, std::uint64_t reserve, std::uint64_t max_bytes) const {
  // Straight into the string, with room for the expected size and a byte
  // more, so the end shows without a second copy of the bytes.
  out.assign(static_cast<std::size_t>(std::min(reserve, max_bytes)) + 1, '\0');
  // For an expected 100 bytes the buffer has 101: once 100 are read, the next read still has room
  // for one and returns 0, so nothing grows.
  std::size_t size = 0;
  for (;;) {
    // Reached when the file is longer than expected, for instance one that reports size 0.
    if (size == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 65536));
    ssize_t n = ::read(fd_, out.data() + size, out.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return last_error();
    }
    if (n == 0) {
      out.resize(size);
      return {};
    }
    size += static_cast<std::size_t>(n);
    // Exactly max_bytes passes; one byte more empties `out` and fails.
    if (size > max_bytes) {
      out.clear();
      return errno_code(EFBIG);
    }
  }
}

std::error_code read_private_file(const path& p, std::string& out) {
  ReadableFile f;
  if (auto ec = f.open(p, false)) return ec;
  FileInfo info;
  // The kind is taken from the open file, so what is checked is also what is read, even if the
  // path is exchanged in between.
  if (auto ec = f.info(info)) return ec;
  if (info.kind == FileKind::directory) return errno_code(EISDIR);
  if (info.kind != FileKind::regular) return errno_code(EINVAL);
  return f.read_all(out, info.size, UINT64_MAX);
}

std::error_code write_file_replacing(const path& p, std::string_view data, const WriteOptions& options) {
  if (has_nul(p)) return errno_code(EINVAL);
  path target = p;
  if (options.follow_links) {
    if (auto ec = resolve_links(p, target)) return ec;
  }

  unsigned mode = options.new_file_mode ? *options.new_file_mode : (0666u & ~current_umask());
  struct stat old {};
  // lstat shows a link as a link. One still standing here passes the checks below, and the rename
  // replaces it, not its target.
  bool exists = ::lstat(target.c_str(), &old) == 0;
  if (exists) {
    if (S_ISDIR(old.st_mode)) return errno_code(EISDIR);
    if (options.keep_existing_mode) mode = old.st_mode & 07777;
    // Replacing by rename would get round a file the user made read-only.
    if (S_ISREG(old.st_mode) && ::access(target.c_str(), W_OK) != 0) return last_error();
    // A device or FIFO is written to, never replaced by a plain file; a store's file must be
    // a plain file (something else planted there is refused, not written through).
    if (!S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
      if (!options.in_place_fallback) return errno_code(EINVAL);
      return write_in_place(target, data, mode, options.follow_links);
    }
  }

  path dir = target.parent_path();
  std::string base = target.filename().string();
  // The name grows by 12 characters to at most 212, within Linux's usual limit of 255 bytes. It is
  // cut before the cleanup, so both use the same base.
  if (base.size() > 200) base.resize(200);
  remove_stale_temporaries(dir, base);
  // rename cannot cross file systems, so the temporary sits beside its target: /d/a.txt gives
  // /d/.a.txt.XXXXXX.tmp.
  std::string tmpl = (dir.empty() ? std::string() : dir.string() + "/") + "." + base + ".XXXXXX.tmp";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // The X characters are replaced inside `name`, which must be writable and end in NUL; 4 is the
  // length of ".tmp".
  int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (options.in_place_fallback && (e == EACCES || e == EPERM))
      return write_in_place(target, data, mode, options.follow_links);
    return errno_code(e);
  }
  path temp(name.data());
  // The error code is made before this runs, so close and unlink cannot overwrite the errno it
  // came from.
  auto fail = [&](std::error_code ec) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return ec;
  };
  // mkostemps creates the file as 0600. fchmod sets the wanted mode free of the umask, before any
  // content is in the file.
  if (::fchmod(fd, mode) != 0) return fail(last_error());
  if (exists && options.keep_existing_mode && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) { /* best effort: the content matters most */
    }
  }
  if (auto ec = write_all(fd, data)) return fail(ec);
  // Without the flush, a crash after the rename could leave the new name on a file whose bytes
  // never reached the disk.
  if (::fsync(fd) != 0) return fail(last_error());
  int c = ::close(fd);
  // Cleared whether or not close succeeded, so `fail` does not close the same number twice.
  fd = -1;
  if (c != 0) return fail(last_error());
  if (test_hooks::before_rename) test_hooks::before_rename();
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error());
  return {};
}

std::error_code keep_unreadable_copy(const path& p, std::string_view bytes) {
  path copy = p;
  copy += std::string(kUnreadableSuffix);
  FileInfo info;
  // No error means that something, even a dangling link, already has the copy's name; it is left
  // as it is.
  if (!file_info_nofollow(copy, info)) return {};
  return write_file_replacing(copy, bytes, WriteOptions{});
}

std::error_code list_folder(const path& dir, std::vector<FolderEntry>& out, bool fail_on_entry_error) {
  out.clear();
  if (has_nul(dir)) return errno_code(EINVAL);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return last_error();
  std::error_code result;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0 && fail_on_entry_error) result = last_error();
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    FolderEntry entry;
    entry.name = e->d_name;
    switch (e->d_type) {
      case DT_REG:
        entry.kind = FileKind::regular;
        break;
      case DT_DIR:
        entry.kind = FileKind::directory;
        break;
      case DT_LNK:
        entry.kind = FileKind::symlink;
        break;
      // Some file systems do not give the type with the name, so the entry is asked itself. If
      // that fails too, it stays `other`.
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.kind = kind_of(st.st_mode);
        break;
      }
      default:
        entry.kind = FileKind::other;
        break;
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  if (result) out.clear();
  return result;
}

// A symbolic link is removed itself; its target stays.
std::error_code remove_file(const path& p) {
  if (has_nul(p)) return errno_code(EINVAL);
  if (::unlink(p.c_str()) != 0) return last_error();
  return {};
}

}  // namespace vexal::common::platform
