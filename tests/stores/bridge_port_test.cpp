// Who listens where the bridge token would go: the system's socket tables, which of their
// sockets receive a connection to 127.0.0.1:3199, and when the token is kept back.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/bridge_port.h"
#include "platform/listeners.h"

namespace {

using namespace vexal;
using namespace vexal::ide;
using namespace vexal::ide::platform;

// Lines in the kernel's own layout (x86: each address word printed from memory as a number).
const char* kTable4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:0C7F 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 1 1 0 100 0 0 10 0\n"
    "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 2 1 0 100 0 0 10 0\n"
    "   2: 0100007F:0C7F 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0 20 4 30 10 -1\n"
    "   3: 0100007F:zzzz 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4 1 0 100 0 0 10 0\n"
    "   4: 0100007F:0C7F 00000000:0000 0A\n";
const char* kTable6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:0C7F 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     7        0 5 1 0 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000100007F:0C7F 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     8        0 6 1 0 100 0 0 10 0\n"
    "   2: 00000000000000000000000001000000:0C7F 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     9        0 7 1 0 100 0 0 10 0\n";

// Of the five IPv4 rows two survive. Row 2 is in state 01, a connection and not a listener (0A),
// row 3 has a port that is no hex number, and row 4 ends before the user column. Ports are plain
// hex without swapped bytes: 0C7F is 3199 and 1F90 is 8080.
TEST(SocketTables, OnlyListeningSocketsThatParse) {
  auto v4 = parse_socket_table(kTable4, false);
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(v4[0].port, 3199);
  EXPECT_EQ(v4[0].uid, 65534u);
  // The address is held in network order whatever the table printed: 0100007F becomes 127, 0, 0,
  // 1.
  EXPECT_EQ(v4[0].address[0], 127);
  EXPECT_EQ(v4[0].address[3], 1);
  EXPECT_EQ(v4[1].port, 8080);
  EXPECT_EQ(v4[1].uid, 1000u);
  auto v6 = parse_socket_table(kTable6, true);
  ASSERT_EQ(v6.size(), 3u);
  EXPECT_EQ((std::vector<std::uint32_t>{v6[0].uid, v6[1].uid, v6[2].uid}), (std::vector<std::uint32_t>{7, 8, 9}));
  // A table read as the other family gives nothing.
  EXPECT_TRUE(parse_socket_table(kTable6, false).empty());
  EXPECT_TRUE(parse_socket_table(kTable4, true).empty());
  // Text without even a header line counts as a table with no listeners.
  EXPECT_TRUE(parse_socket_table("", false).empty());
}

TEST(SocketTables, WhichListenersReceiveALoopbackConnection) {
  auto v4 = parse_socket_table(kTable4, false);
  auto v6 = parse_socket_table(kTable6, true);
  EXPECT_TRUE(receives_loopback(v4[0], 3199));   // 127.0.0.1
  EXPECT_FALSE(receives_loopback(v4[0], 3198));  // another port
  TcpListener any4 = v4[1];
  EXPECT_FALSE(receives_loopback(any4, 3199));
  any4.port = 3199;
  EXPECT_TRUE(receives_loopback(any4, 3199));  // 0.0.0.0
  TcpListener other4 = v4[0];
  other4.address[3] = 2;  // 127.0.0.2
  EXPECT_FALSE(receives_loopback(other4, 3199));
  EXPECT_TRUE(receives_loopback(v6[0], 3199));   // ::
  EXPECT_TRUE(receives_loopback(v6[1], 3199));   // ::ffff:127.0.0.1
  EXPECT_FALSE(receives_loopback(v6[2], 3199));  // ::1 is not 127.0.0.1
}

// Binds with port 0 so that the kernel picks a free one; getsockname then tells which port to look
// up.
TEST(SocketTables, ASocketOfOursIsFoundInTheLiveTable) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // The table has to be read while the socket still listens, as its row goes with the close. The
  // close comes before the checks on the result, so a failure there leaves no socket open.
  auto owners = loopback_listener_owners(ntohs(a.sin_port));
  ::close(fd);
  ASSERT_TRUE(owners.has_value());
  EXPECT_EQ(*owners, std::vector<std::uint32_t>{static_cast<std::uint32_t>(geteuid())});
}

// An empty owner list means nobody listens and lets the token go, while nullopt means the table
// could not be read and holds it back. One foreign owner is enough for a refusal, as in {1000,
// 1001}, and root gets no exception.
TEST(BridgePort, TheTokenGoesOnlyToAListenerOfTheUsersOwn) {
  struct {
    const char* name;
    std::optional<std::vector<std::uint32_t>> owners;
    const char* refusal_begins;  // nullptr: the token is given
  } cases[] = {
      {"none listens yet", std::vector<std::uint32_t>{}, nullptr},
      {"the user's own", std::vector<std::uint32_t>{1000}, nullptr},
      {"the user's own twice (IPv4 and IPv6)", std::vector<std::uint32_t>{1000, 1000}, nullptr},
      {"another user's", std::vector<std::uint32_t>{65534},
       "Another program holds 127.0.0.1:3199: it runs as the user "},
      {"root's, for a user", std::vector<std::uint32_t>{0},
       "Another program holds 127.0.0.1:3199: it runs as the user "},
      {"another user's beside the user's own", std::vector<std::uint32_t>{1000, 1001}, "Another program holds"},
      {"an unreadable table", std::nullopt, "Cannot tell which program listens on 127.0.0.1:3199"},
  };
  for (const auto& c : cases) {
    auto refusal = bridge_port_refusal(c.owners, 1000);
    if (!c.refusal_begins) {
      EXPECT_FALSE(refusal) << c.name << ": " << refusal.value_or("");
      continue;
    }
    ASSERT_TRUE(refusal) << c.name;
    // rfind with position 0 can match only at the very start, so this is a starts-with test.
    EXPECT_EQ(refusal->rfind(c.refusal_begins, 0), 0u) << c.name << ": " << *refusal;
    EXPECT_NE(refusal->find("token is not sent"), std::string::npos) << *refusal;
  }
  // The message gives the account's name as well as its number.
  EXPECT_NE(bridge_port_refusal(std::vector<std::uint32_t>{0}, 1000)->find("the user root (0), not as you"),
            std::string::npos);
}

}  // namespace
