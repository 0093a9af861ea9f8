/*
 * Lets one process per user and id be the first, and lets later starts pass it their folder and
 * arguments. claim_single_instance takes a file lock in a private folder: the winner listens on a
 * Unix socket there, while a loser connects, sends one length-prefixed frame and waits for a byte.
 * In the winner, serve ties the socket to the GLib loop, on_accept makes a Connection for a
 * caller, and on_readable feeds its reader until the message is whole, runs the handler and
 * answers. The lock lasts as long as the LinuxInstanceLock object.
 */
#include "platform/single_instance.h"

#include <glib-unix.h>
#include <glib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

namespace vexal::ide::platform {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  // The lowest byte goes first on any machine: 258 is written as 02 01 00 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The caller must make sure that four bytes exist from `at`. The cast through unsigned char keeps
// a byte such as 0xff from spreading its sign over the higher bits.
std::uint32_t get_u32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

// A folder that only this user can enter: a real folder (not a link), ours,
// nothing for group or others. A folder of ours with looser bits is tightened.
bool private_folder(const std::string& dir, std::string& error) {
  // An entry that already exists is no error yet; the checks below decide whether it will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // lstat describes a link itself and not its target, so a link at this path fails the folder test
  // below.
  if (::lstat(dir.c_str(), &st) != 0) {
    error = dir + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = dir + " is not a folder";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    error = dir + " belongs to another user";
    return false;
  }
  // 077 covers the group and other bits: for 0755 the result is 055, so the folder is set to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    error = dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// $XDG_RUNTIME_DIR is used only when it is an absolute folder of this user
// that nobody else can write to.
bool usable_runtime_folder(const std::string& dir) {
  if (dir.empty() || dir.front() != '/') return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // 022 covers only the write bits, so a folder with 0755 passes here, while private_folder would
  // tighten it.
  return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A path as long as the array is refused too, because the zeroed array must keep one byte for
  // the ending null. Linux has 108 bytes here, so 107 characters are the most.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies the peer's user id; a failed query counts as a different user.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which by default
    // ends the process. A short send leaves the rest in data for the next turn.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// no_listener means that no connection was made and nothing was sent; lost means that one was made
// but no answer byte came, or that the peer was another user. The claim loop tries again after
// either.
enum class Send { answered, no_listener, lost };

// Connects, sends, and waits (without a time limit) for the one-byte answer.
Send hand_over(const std::string& socket_path, const std::string& frame) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return Send::no_listener;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Send::no_listener;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return Send::no_listener;
  }
  // The peer is checked before the frame is written, so another user's process does not get the
  // arguments.
  if (!peer_is_us(fd) || !write_all(fd, frame)) {
    ::close(fd);
    return Send::lost;
  }
  char ack = 0;
  ssize_t n;
  do n = ::recv(fd, &ack, 1, 0);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  // recv gives 0 when the peer closes without answering, as on_readable does after a bad frame.
  return n == 1 ? Send::answered : Send::lost;
}

class LinuxInstanceLock;

// One connection of a later start, read without blocking the loop.
struct Connection {
  // Not owned: the lock owns its connections through its map and removes their sources before it
  // goes.
  LinuxInstanceLock* owner;
  int fd;
  guint source = 0;
  HandOverReader reader;
};

// Owns the two descriptors and the GLib sources. GLib holds bare pointers to this object and its
// connections, so the destructor removes the sources first. A listen_fd of -1 means that there is
// no socket and the object only holds the lock.
class LinuxInstanceLock final : public InstanceLock {
 public:
  LinuxInstanceLock(std::string folder, std::string socket_path, int lock_fd, int listen_fd)
      : folder_(std::move(folder)), socket_path_(std::move(socket_path)), lock_fd_(lock_fd), listen_fd_(listen_fd) {}
  ~LinuxInstanceLock() override {
    if (listen_source_) g_source_remove(listen_source_);
    for (auto& [fd, c] : connections_) {
      if (c->source) g_source_remove(c->source);
      ::close(fd);
    }
    if (listen_fd_ >= 0) {
      ::unlink(socket_path_.c_str());  // still ours: the lock is held until the next line
      ::close(listen_fd_);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
  }

  void serve(HandOverHandler handler) override {
    handler_ = std::move(handler);
    // A second call only replaces the handler, since the source is already in the loop.
    if (listen_source_ || listen_fd_ < 0) return;
    listen_source_ = g_unix_fd_add(listen_fd_, G_IO_IN, &LinuxInstanceLock::on_accept, this);
  }
  const std::string& folder() const override { return folder_; }

 private:
  static gboolean on_accept(gint fd, GIOCondition, gpointer self_ptr) {
    auto* self = static_cast<LinuxInstanceLock*>(self_ptr);
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return G_SOURCE_CONTINUE;
    // Only this user's processes may hand anything over.
    if (!peer_is_us(c)) {
      ::close(c);
      return G_SOURCE_CONTINUE;
    }
    auto conn = std::make_unique<Connection>();
    conn->owner = self;
    conn->fd = c;
    conn->source = g_unix_fd_add(c, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                 &LinuxInstanceLock::on_readable, conn.get());
    // GLib keeps the bare pointer given above; moving the unique_ptr into the map leaves the
    // Connection itself where it is, so that pointer stays valid.
    self->connections_[c] = std::move(conn);
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_readable(gint fd, GIOCondition, gpointer conn_ptr) {
    auto* conn = static_cast<Connection*>(conn_ptr);
    LinuxInstanceLock* self = conn->owner;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // What has arrived is used up. The reader keeps the partial frame until the loop calls
      // again.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      // Zero means that the peer closed before its frame was whole, so the handler does not run.
      if (n <= 0) return self->drop(fd);
      auto state = conn->reader.feed({buf, static_cast<std::size_t>(n)});
      if (state == HandOverReader::State::need_more) continue;
      // The handler runs before the answer is sent, so the later process waits until it has
      // returned. A frame of another kind is answered as well, but not handled.
      if (state == HandOverReader::State::done && self->handler_) self->handler_(conn->reader.message());
      // The answer lets the later process end; its content does not matter.
      if (state != HandOverReader::State::bad) (void)write_all(fd, "\1");
      return self->drop(fd);
    }
  }

  // Erasing the entry frees the Connection, so on_readable must not touch it afterwards. The
  // returned G_SOURCE_REMOVE makes GLib take the source away, which is why it is not removed here.
  gboolean drop(int fd) {
    auto it = connections_.find(fd);
    if (it != connections_.end()) {
      ::close(fd);
      connections_.erase(it);
    }
    return G_SOURCE_REMOVE;
  }

  std::string folder_;
  std::string socket_path_;
  int lock_fd_;
  int listen_fd_;
  guint listen_source_ = 0;
  HandOverHandler handler_;
  std::map<int, std::unique_ptr<Connection>> connections_;
};

}  // namespace

// The folder counts as the first part, hence the 1 added to the count. With cwd "/a" and one
// argument "x" the body is 4 + 4 + 4 + 2 + 4 + 1 = 19 bytes, and the frame is 23 with its leading
// length.
std::string encode_hand_over(const HandOver& m) {
  std::string body;
  put_u32(body, kHandOverKind);
  put_u32(body, static_cast<std::uint32_t>(1 + m.args.size()));
  put_u32(body, static_cast<std::uint32_t>(m.cwd.size()));
  body += m.cwd;
  for (const auto& a : m.args) {
    put_u32(body, static_cast<std::uint32_t>(a.size()));
    body += a;
  }
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

HandOverReader::State HandOverReader::feed(std::string_view bytes) {
  // Once the outcome is settled, further bytes are ignored and the same state comes back.
  if (state_ != State::need_more) return state_;
  buffer_.append(bytes);
  return state_ = parse();
}

HandOverReader::State HandOverReader::parse() {
  if (buffer_.size() < 4) return State::need_more;
  const std::uint64_t total = get_u32(buffer_, 0);
  // The announced length is judged as soon as four bytes are there, so an oversized frame is
  // refused without collecting its body.
  if (total > kMaxHandOverBytes) {
    error_ = "hand-over too large";
    return State::bad;
  }
  if (buffer_.size() < 4 + total) return State::need_more;
  std::string_view body(buffer_.data() + 4, total);
  if (body.size() < 8) {
    error_ = "hand-over too short";
    return State::bad;
  }
  if (get_u32(body, 0) != kHandOverKind) return State::ignored;
  const std::uint32_t count = get_u32(body, 4);
  std::size_t at = 8;
  std::vector<std::string> parts;
  // The count comes from the sender and reserves no memory; one that is too high fails when the
  // body runs out.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (body.size() - at < 4) {
      error_ = "hand-over cut short";
      return State::bad;
    }
    const std::uint32_t len = get_u32(body, at);
    at += 4;
    // `at` never passes the end of the body, so this subtraction cannot go below zero, whereas at
    // + len could wrap with a 32-bit size_t.
    if (body.size() - at < len) {
      error_ = "hand-over cut short";
      return State::bad;
    }
    parts.emplace_back(body.substr(at, len));
    at += len;
  }
  // This refuses leftover bytes and a count of zero; the latter would make front() below invalid.
  if (at != body.size() || parts.empty()) {
    error_ = "malformed hand-over";
    return State::bad;
  }
  message_.cwd = std::move(parts.front());
  message_.args.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
  return State::done;
}

std::string instance_folder(const std::string& id, std::optional<std::string> runtime_folder, std::string& error) {
  std::string base;
  if (runtime_folder) {
    base = *runtime_folder;
  } else if (const char* r = std::getenv("XDG_RUNTIME_DIR")) {
    base = r;
  }
  std::string dir;
  if (usable_runtime_folder(base)) {
    dir = base + "/" + id;
    sockaddr_un probe{};
    if (!fill_address(dir + "/" + id + "-si.sock", probe)) dir.clear();  // path too long for a socket
  }
  // The user id in the name keeps users apart in the shared folder: id "x" and user 1000 give
  // /tmp/x-1000.
  if (dir.empty()) dir = "/tmp/" + id + "-" + std::to_string(::geteuid());
  if (!private_folder(dir, error)) return {};
  return dir;
}

InstanceClaim claim_single_instance(const std::string& id, const HandOver& mine,
                                    std::optional<std::string> runtime_folder) {
  InstanceClaim claim;
  std::string error;
  const std::string folder = instance_folder(id, std::move(runtime_folder), error);
  if (folder.empty()) {
    claim.note = error;
    return claim;
  }
  const std::string lock_path = folder + "/" + id + "-sim.lock";
  const std::string socket_path = folder + "/" + id + "-si.sock";
  // O_CLOEXEC keeps programs started later from inheriting the descriptor, which would hold the
  // lock after this process ends. O_NOFOLLOW refuses a link in place of the lock file.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    claim.note = lock_path + ": " + std::strerror(errno);
    return claim;
  }
  const std::string frame = encode_hand_over(mine);
  // The running instance may be starting (no socket yet) or ending (lock
  // about to go): try again for a short while before running alone.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    // The kernel drops this lock when its holder ends, even by a crash, so only the socket file
    // can be left over. It is removed only under the lock, when no running instance can own it.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(socket_path.c_str());  // left by an instance that crashed
      sockaddr_un addr{};
      int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (listen_fd >= 0 && fill_address(socket_path, addr) &&
          ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listen_fd, 16) == 0) {
        claim.role = InstanceClaim::Role::first;
        claim.lock = std::make_unique<LinuxInstanceLock>(folder, socket_path, lock_fd, listen_fd);
        return claim;
      }
      claim.note = socket_path + ": " +
                   (listen_fd >= 0 && !fill_address(socket_path, addr) ? std::string("path too long for a socket")
                                                                       : std::string(std::strerror(errno)));
      if (listen_fd >= 0) ::close(listen_fd);
      // Keep the lock: another start still finds this instance running.
      claim.role = InstanceClaim::Role::first;
      claim.lock = std::make_unique<LinuxInstanceLock>(folder, socket_path, lock_fd, -1);
      return claim;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      claim.note = lock_path + ": " + std::strerror(errno);
      ::close(lock_fd);
      return claim;
    }
    if (hand_over(socket_path, frame) == Send::answered) {
      ::close(lock_fd);
      claim.role = InstanceClaim::Role::handed_over;
      return claim;
    }
    // The deadline is checked after an attempt, so at least one is made. It does not cut short the
    // wait inside hand_over.
    if (std::chrono::steady_clock::now() > give_up) {
      claim.note = "the running instance does not answer";
      ::close(lock_fd);
      return claim;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace vexal::ide::platform
