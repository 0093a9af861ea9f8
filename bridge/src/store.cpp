/*
 * Prepares the bridge's folder, replaces files in it and reads JSON back, reporting failures as
 * results, load states or log lines. No state is shared between the calls; each works from the
 * path it is given. Neither the write nor the load creates a folder, so the folder has to be made
 * first. A load hands data over only after it has been read whole, parsed and accepted by the
 * caller's check.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/secure_files.h"
#include "log.h"

namespace vexal::bridge::store {

common::Result<void> ensure_private_dir(const std::string& dir) {
  // Starting at 1 skips a leading slash: "/a/b" makes "/a" with 0755 at pos 2, then "/a/b" with
  // 0700 at pos 4.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    bool last = pos == dir.size();
    if (::mkdir(part.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST)
      return common::Result<void>::fail("cannot create " + part + ": " + std::strerror(errno), common::ErrorKind::io);
  }
  // A link the user made is followed, to a folder of the user's that others cannot write.
  auto own = common::platform::own_folder(dir);
  if (!own) return common::Result<void>::fail(own.error, common::ErrorKind::refused);
  struct stat st {};
  // mkdir also reports EEXIST for a plain file, so the type is checked here.
  if (::stat(own->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return common::Result<void>::fail(dir + " is not a folder", common::ErrorKind::refused);
  if ((st.st_mode & 0777) != 0700) ::chmod(own->c_str(), 0700);
  return common::Result<void>::ok();
}

common::Result<void> write_file_atomic(const std::string& path, const std::string& content) {
  if (auto ec = common::platform::write_file_replacing(path, content, common::platform::WriteOptions{}))
    return common::Result<void>::fail("cannot write " + path + ": " + ec.message(), common::ErrorKind::io);
  return common::Result<void>::ok();
}

LoadResult load_json(const std::string& path, Json& out, bool (*valid)(const Json&)) {
  // With O_NOFOLLOW a link as the last path component fails with an error other than ENOENT, so it
  // ends as SetAside, not Missing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) return LoadResult::Missing;
  std::string text;
  bool read_ok = fd >= 0;
  if (fd >= 0) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_ok = false;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  if (read_ok) {
    // `out` changes only on Loaded; otherwise the caller's value stays.
    if (auto v = parse_json_limited(text); v && valid(*v)) {
      out = std::move(*v);
      return LoadResult::Loaded;
    }
  }
  // Kept as "<path>.unreadable" like every store's, then out of the way so the bridge starts empty.
  if (!read_ok) {
    common::log::info("cannot read " + path + ": " + std::strerror(errno));
  } else if (auto ec = common::platform::keep_unreadable_copy(path, text)) {
    common::log::info("cannot keep a copy of unreadable " + path + ": " + ec.message());
  } else if (::unlink(path.c_str()) != 0) {
    // Unlinking is tried only after the copy succeeded, so a failed copy leaves the original in
    // place.
    common::log::info("cannot set aside unreadable " + path + ": " + std::strerror(errno));
  } else {
    common::log::info("set aside unreadable " + path + " as " + path +
                      std::string(common::platform::kUnreadableSuffix));
  }
  return LoadResult::SetAside;
}

}  // namespace vexal::bridge::store
