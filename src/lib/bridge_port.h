// Whether the page may have the bridge token: only a listener of the user's own on the
// bridge's port may receive it (platform/listeners.h says who listens).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexal::ide {

// Why the token is kept back, given the owners of the sockets where a connection to the
// bridge's port lands (nothing: the table could not be read) and the user's own id; nothing
// when every such socket is the user's, or none listens yet (the bridge is still starting).
std::optional<std::string> bridge_port_refusal(const std::optional<std::vector<std::uint32_t>>& owners,
                                               std::uint32_t me);

// The same for the sockets listening now and this process's user.
std::optional<std::string> bridge_port_refusal();

}  // namespace vexal::ide
