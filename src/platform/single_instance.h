// One running instance per user: a later start hands its working folder and
// arguments to the running instance and ends. Linux: flock on a lock file and
// a Unix stream socket in a private (0700) folder of the user; the lock dies
// with its process, so a crash never blocks the next start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexal::ide::platform {

struct HandOver {
  std::string cwd;
  std::vector<std::string> args;  // args[0] is the later process's program path
};

// The message kind of a hand-over; other kinds are read and dropped.
inline constexpr std::uint32_t kHandOverKind = 1542;
// Larger messages are refused (a peer cannot make the instance hold unbounded memory).
inline constexpr std::size_t kMaxHandOverBytes = 16u << 20;

// Frame: u32 total length of what follows, u32 kind, u32 count, then each
// string as u32 length + bytes (cwd first, then the arguments). Little endian.
// Lengths rather than separators: "|" and newlines are legal in paths and arguments.
std::string encode_hand_over(const HandOver& message);

// Collects a frame from pieces of any size.
class HandOverReader {
 public:
  enum class State { need_more, done, ignored, bad };
  State feed(std::string_view bytes);
  const HandOver& message() const { return message_; }
  const std::string& error() const { return error_; }

 private:
  State parse();
  std::string buffer_;
  HandOver message_;
  std::string error_;
  State state_ = State::need_more;
};

// The running instance's side: gets each hand-over on the main loop's thread.
using HandOverHandler = std::function<void(HandOver)>;

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
  // Starts serving later starts on the main loop (GLib's default context).
  virtual void serve(HandOverHandler handler) = 0;
  // Where the lock and the socket live (for diagnostics and tests).
  virtual const std::string& folder() const = 0;
};

struct InstanceClaim {
  enum class Role {
    first,        // this process holds the lock: `lock` is set
    handed_over,  // the running instance took the arguments: end with 0
    alone,        // no hand-over possible: run as a full instance without the lock
  } role = Role::alone;
  std::unique_ptr<InstanceLock> lock;
  std::string note;  // why the role is `alone`
};

// `id` names the lock and the socket ("com.vexal.ide"). `runtime_folder`
// overrides $XDG_RUNTIME_DIR (tests).
InstanceClaim claim_single_instance(const std::string& id, const HandOver& mine,
                                    std::optional<std::string> runtime_folder = std::nullopt);

// The folder that holds the lock and the socket: <$XDG_RUNTIME_DIR>/<id> when
// that folder is the user's own and private, else /tmp/<id>-<uid>. Created 0700
// and checked (a folder, ours, not a link, nothing for group or others);
// empty with `error` set when no such folder can be had.
std::string instance_folder(const std::string& id, std::optional<std::string> runtime_folder, std::string& error);

}  // namespace vexal::ide::platform
