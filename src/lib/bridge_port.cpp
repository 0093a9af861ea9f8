/*
 * Decides whether the bridge token is kept back, and words the reason. The overload without
 * arguments collects the listeners' owners and the effective user id, then hands them to the
 * other, which does the comparing and can therefore be run with any owners.
 */
#include "lib/bridge_port.h"

#include <pwd.h>
#include <unistd.h>

#include "common/ports.h"
#include "platform/listeners.h"

namespace vexal::ide {
namespace {

std::string user_name(std::uint32_t uid) {
  // sysconf gives -1 when it has no size to suggest; 16384 bytes are used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // An unknown user is no error to getpwuid_r: it returns 0 and leaves found null. The name may
  // point into buf, so it is copied before returning.
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
    return std::string(found->pw_name) + " (" + std::to_string(uid) + ")";
  return "id " + std::to_string(uid);
}

}  // namespace

std::optional<std::string> bridge_port_refusal(const std::optional<std::vector<std::uint32_t>>& owners,
                                               std::uint32_t me) {
  const std::string where = "127.0.0.1:" + std::to_string(common::ports::kBridge);
  if (!owners)
    return "Cannot tell which program listens on " + where +
           " (the system's socket table cannot be read), so the MCP bridge token is not sent to it.";
  for (std::uint32_t uid : *owners)
    if (uid != me)
      return "Another program holds " + where + ": it runs as the user " + user_name(uid) +
             ", not as you. The MCP bridge token is not sent to it, and MCP tools stay off until that program "
             "lets go of the port and Vexal IDE is started again.";
  return std::nullopt;
}

std::optional<std::string> bridge_port_refusal() {
  return bridge_port_refusal(platform::loopback_listener_owners(common::ports::kBridge),
                             static_cast<std::uint32_t>(geteuid()));
}

}  // namespace vexal::ide
