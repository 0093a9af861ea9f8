// The backend's stores and nodes against each other, measured in one run:
//  1. chat streams (the offline model without pauses) at 1, 64 and 256 at once: the first
//     event's median and the throughput (events per second) of one node on SQLite, one node on
//     PostgreSQL, and two nodes on that PostgreSQL behind haproxy. Each node is a real
//     `vexal-backend serve` pinned to cores of its own (two nodes: two machines' worth of CPU
//     on this one); the load, haproxy and PostgreSQL run on the other cores. Goals: the
//     PostgreSQL node's first event at 1 stream within 1.3x of the SQLite node's plus what it asks
//     of the database before it (asked as a node at one stream asks it), and two nodes at 256
//     streams at least 1.6x one node's throughput. The 256 streams run from one account
//     and again from 64 accounts, 4 each (the per-account default), as a shared server sees them.
//  2. sign-in under load on both stores: requests per second per core against the floor, the
//     Argon2id verifications per second per core of the same password cost on the same cores.
// Configurations take turns in every run; medians and min / median / max over the runs.
//
//   vexal_backend_nodes_bench [--runs R (3)] [--cores-per-node N (1)] [--durable 1|0 (1)]
//                             [--prompt TEXT ("ls": a tool call, the short answer of most agent steps, so the
//                             nodes' own work per turn weighs more than the relay of its events)]
//                             [--backend PATH (the one built with the bench): another build's, to measure
//                             two builds in turn with the same load]
// PostgreSQL comes from scripts/test-postgres.sh (durable settings), haproxy from Debian's package.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "crypto.h"
#include "load.h"
#include "pg_conn.h"
#include "store.h"
#include "util.h"

extern char** environ;

using namespace vexal;
using namespace vexal::backend;
using namespace vexal::bench;

namespace {

std::string backend_exe = VEXAL_BACKEND_EXE;

// Streams in a run of `level` at once: enough for about a second at this machine's rates.
int streams_per_run(int level) { return std::max(4000, level * 24); }

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + cmd);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) throw std::runtime_error("failed: " + cmd + "\n" + out);
  return out;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("no free loopback port");
  return ntohs(a.sin_port);
}

// A program started in the background, ended at the end.
struct Process {
  pid_t pid = -1;
  Process(std::vector<std::string> args, const std::string& log, const std::vector<std::string>& env_extra = {}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_own(env_extra);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (auto& e : env_own) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
};

void wait_healthy(int port) {
  httplib::Client c("127.0.0.1", port);
  for (int i = 0; i < 600; ++i) {
    if (auto r = c.Get("/api/health"); r && r->status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("no healthy answer on port " + std::to_string(port));
}

struct Node {
  std::string name;
  int port;
  std::unique_ptr<Process> proc;
};

// A `serve` pinned to `cores` on the database `db` (given through the environment, as an
// operator keeps a password out of the process list).
std::unique_ptr<Node> start_node(const std::string& name, const std::string& cores, const std::string& db,
                                 const std::string& key, const std::string& dir) {
  auto n = std::make_unique<Node>();
  n->name = name;
  n->port = free_port();
  n->proc =
      std::make_unique<Process>(std::vector<std::string>{"taskset", "-c", cores, backend_exe, "serve", "--listen",
                                                         "127.0.0.1:" + std::to_string(n->port), "--data-key-file", key,
                                                         "--offline-delay-ms", "0", "--max-streams", "600",
                                                         "--max-streams-per-user", "600", "--health-interval", "3600"},
                                dir + "/" + name + ".log", std::vector<std::string>{"VEXAL_BACKEND_DB=" + db});
  wait_healthy(n->port);
  return n;
}

std::string cli(const std::string& db, const std::string& key, const std::string& args, const std::string& input = "") {
  std::string cmd = "VEXAL_BACKEND_DB='" + db + "' " + backend_exe + " " + args + " --data-key-file " + key;
  if (!input.empty()) cmd = "printf '%s\\n' '" + input + "' | " + cmd;
  return trim_ascii(sh(cmd + " 2>&1"));
}

std::string new_session(int port, const std::string& token) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Post("/ide/v1/sessions", {{"Authorization", "Bearer " + token}}, "{}", "application/json");
  if (!r || r->status != 201) throw std::runtime_error("no session on port " + std::to_string(port));
  return Json::parse(r->body)["session"]["id"];
}

// The CPU sets: node A, node B, and the rest (load, haproxy, PostgreSQL).
struct Cores {
  std::string a, b, rest;
};

Cores plan_cores(int per_node) {
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  per_node = std::max(1, std::min(per_node, n / 4));
  auto range = [](int from, int count) {
    return count == 1 ? std::to_string(from) : std::to_string(from) + "-" + std::to_string(from + count - 1);
  };
  return {range(0, per_node), range(per_node, per_node), range(2 * per_node, std::max(1, n - 2 * per_node))};
}

void pin_self(const std::string& set) {
  cpu_set_t cs;
  CPU_ZERO(&cs);
  size_t dash = set.find('-');
  int lo = std::stoi(set.substr(0, dash)), hi = dash == std::string::npos ? lo : std::stoi(set.substr(dash + 1));
  for (int c = lo; c <= hi; ++c) CPU_SET(c, &cs);
  sched_setaffinity(0, sizeof cs, &cs);
}

// Sign-ins with the right password for `seconds`, `concurrency` at once; requests per second.
double sign_in_rate(int port, const std::string& email, const std::string& password, int concurrency, double seconds) {
  std::atomic<int> ok{0}, failed{0};
  const auto end = Clk::now() + std::chrono::duration<double>(seconds);
  const auto t0 = Clk::now();
  std::vector<std::thread> ts;
  const std::string body = dump_json(Json{{"email", email}, {"password", password}});
  for (int i = 0; i < concurrency; ++i)
    ts.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_read_timeout(60, 0);
      while (Clk::now() < end) {
        auto r = c.Post("/api/auth/login", body, "application/json");
        (r && r->status == 200 ? ok : failed)++;
      }
    });
  for (auto& t : ts) t.join();
  if (failed > 0) std::printf("    %d sign-ins failed\n", failed.load());
  return ok / std::chrono::duration<double>(Clk::now() - t0).count();
}

// Argon2id verifications per second on `threads` threads pinned to `cores`: the floor of a sign-in.
double argon2_rate(const std::string& cores, int threads, double seconds) {
  PasswordHasher h(PasswordCost::interactive());
  const std::string hash = h.hash("bench password");
  std::atomic<int> n{0};
  const auto end = Clk::now() + std::chrono::duration<double>(seconds);
  const auto t0 = Clk::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i)
    ts.emplace_back([&] {
      pin_self(cores);
      while (Clk::now() < end) {
        if (h.verify(hash, "bench password")) ++n;
      }
    });
  for (auto& t : ts) t.join();
  return n / std::chrono::duration<double>(Clk::now() - t0).count();
}

// One round trip to PostgreSQL from a node's cores (a prepared SELECT 1), median in ms: what a node
// that checks the token and counts the stream in the shared database adds at least to a turn.
double pg_round_trip_ms(const std::string& url, const std::string& cores) {
  std::vector<double> ms;
  std::thread t([&] {
    pin_self(cores);
    pg::Connection c(url, 5000);
    for (int i = 0; i < 2000; ++i) {
      const auto t0 = Clk::now();
      c.exec("SELECT 1");
      ms.push_back(std::chrono::duration<double, std::milli>(Clk::now() - t0).count());
    }
  });
  t.join();
  return median(ms);
}

// What a PostgreSQL node asks of the database before a turn's first event, as it asks it (the
// turn's reads with the account's stream slot, one round trip), timed from a node's cores, median
// in ms; the slot is let go of after, untimed, as a node does in the background.
double pg_turn_work_ms(const std::string& url, const std::string& cores, const std::string& token,
                       const std::string& sid, std::chrono::microseconds gap = {}) {
  std::vector<double> ms;
  std::thread t([&] {
    pin_self(cores);
    auto store = open_postgres_store(StoreOptions{url});
    const std::string hash = sha256_hex(token);
    const int64_t user_id = store->token_user(hash).value().user.id;
    SystemClock clock;
    for (int i = 0; i < 1000; ++i) {
      const std::string slot = random_token("bench_");
      const int64_t now = clock.now();
      const auto t0 = Clk::now();
      Store::SlotAsk ask;
      ask.user_id = user_id, ask.slot = slot, ask.holder = "bench", ask.limit = 1 << 20;
      ask.now = now, ask.lease_until = now + 60;
      store->turn_reads_taking(hash, sid, ask);
      ms.push_back(std::chrono::duration<double, std::milli>(Clk::now() - t0).count());
      store->release_stream_slot(slot);
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
    }
  });
  t.join();
  return median(ms);
}

// CPU seconds a process has used (user and system).
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Ticks of the cores in `set` ("2-7"): in use (by anything on the machine) and in all.
std::pair<double, double> core_ticks(const std::string& set) {
  size_t dash = set.find('-');
  int lo = std::stoi(set.substr(0, dash)), hi = dash == std::string::npos ? lo : std::stoi(set.substr(dash + 1));
  std::ifstream f("/proc/stat");
  double busy = 0, all = 0;
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3]))) continue;
    std::istringstream in(line.substr(3));
    int core = 0;
    double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    in >> core >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    if (core < lo || core > hi) continue;
    const double used = user + nice + system + irq + softirq + steal;
    busy += used;
    all += used + idle + iowait;
  }
  return {busy, all};
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3, per_node = 1;
  std::string prompt = "ls";
  bool durable = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--cores-per-node") per_node = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--prompt") prompt = argv[i + 1];
    if (a == "--durable") durable = std::string(argv[i + 1]) != "0";
    if (a == "--backend") backend_exe = argv[i + 1];
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is made: a run takes minutes
  const Cores cores = plan_cores(per_node);
  const int node_cores = cores.a.find('-') == std::string::npos
                             ? 1
                             : std::stoi(cores.a.substr(cores.a.find('-') + 1)) - std::stoi(cores.a) + 1;
  char tmpl[] = "/tmp/vexal-nodes-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string key = dir + "/data.key", state = dir + "/postgres.state", sqlite = dir + "/backend.db";
  std::string pg_url;
  int status = 0;
  try {
    pg_url = trim_ascii(sh("bash " VEXAL_TEST_POSTGRES_SCRIPT " start " + state + (durable ? " --durable" : "")));
    // PostgreSQL's processes (and the connections it forks later) stay off the nodes' cores.
    sh("taskset -a -cp " + cores.rest + " $(head -n1 $(. " + state + "; echo $PG_DIR)/data/postmaster.pid) >/dev/null");
    pin_self(cores.rest);
    std::printf("cores: node A %s, node B %s, load + haproxy + PostgreSQL %s; %d runs; prompt \"%s\"\n",
                cores.a.c_str(), cores.b.c_str(), cores.rest.c_str(), runs, prompt.c_str());
    std::printf("backend: %s\n", backend_exe.c_str());
    std::printf("the machine's load average at the start: %s (%u cores; others' work shares them)\n",
                load_average().c_str(), std::thread::hardware_concurrency());

    const std::string email = "bench@example.test", password = "bench password";
    for (const std::string& db : {sqlite, pg_url})
      cli(db, key, "user add --email " + email + " --plan enterprise", password);
    auto sq = start_node("sqlite", cores.a, sqlite, key, dir);
    auto pa = start_node("postgres-a", cores.a, pg_url, key, dir);
    auto pb = start_node("postgres-b", cores.b, pg_url, key, dir);
    const int lb_port = free_port();
    std::ofstream(dir + "/haproxy.cfg") << "global\n  maxconn 8192\n  nbthread 2\n"
                                        << "defaults\n  mode http\n  timeout connect 5s\n  timeout client 120s\n"
                                        << "  timeout server 120s\n  option http-keep-alive\n"
                                        << "frontend nodes\n  bind 127.0.0.1:" << lb_port
                                        << "\n  default_backend two\nbackend two\n  balance leastconn\n"
                                        << "  server a 127.0.0.1:" << pa->port << "\n  server b 127.0.0.1:" << pb->port
                                        << "\n";
    Process haproxy({"taskset", "-c", cores.rest, "haproxy", "-db", "-f", dir + "/haproxy.cfg"}, dir + "/haproxy.log");
    wait_healthy(lb_port);

    const std::string sq_token = cli(sqlite, key, "token issue --email " + email);
    const std::string pg_token = cli(pg_url, key, "token issue --email " + email);
    struct Target {
      const char* name;
      int port;
      std::string token, sid;
    } targets[] = {
        {"sqlite", sq->port, sq_token, ""}, {"postgresql", pa->port, pg_token, ""}, {"2 nodes", lb_port, pg_token, ""}};
    for (auto& t : targets) t.sid = new_session(t.port, t.token);
    const std::string body = dump_json(Json{{"messages", Json::array({{{"role", "user"}, {"content", prompt}}})}});

    for (auto& t : targets)  // warm-up: connections, caches, the turn pools' threads
      run(t.port, "/ide/v1/sessions/" + t.sid + "/chat",
          {{"Authorization", "Bearer " + t.token}, {"Accept", "text/event-stream"}}, body, 300, 64);

    std::map<std::string, std::map<int, std::vector<double>>> first, tput, events;
    std::map<std::string, std::vector<double>> busy;    // at 256: each node's share of its cores in use
    std::map<std::string, std::vector<double>> shared;  // at 256: the share of the others' cores in use
    std::vector<double> round_trip, turn_work, turn_work_paced;
    for (int level : {1, 64, 256}) {
      // Throughput over about a second of streams at each level: a run of a few tenths of a second
      // (1,024 streams at 256) measured mostly its own start (256 threads, their connections made
      // through haproxy) and its tail, and swung with whatever else the machine ran.
      const int n = level == 1 ? 300 : streams_per_run(level);
      for (int r = 0; r < runs; ++r)
        for (auto& t : targets) {
          if (level == 1 && &t == &targets[0]) {
            round_trip.push_back(pg_round_trip_ms(pg_url, cores.a));
            turn_work.push_back(pg_turn_work_ms(pg_url, cores.a, pg_token, targets[1].sid));
            turn_work_paced.push_back(
                pg_turn_work_ms(pg_url, cores.a, pg_token, targets[1].sid, std::chrono::microseconds(600)));
          }
          std::vector<std::pair<std::string, pid_t>> nodes = {{"A", (&t == &targets[0] ? sq : pa)->proc->pid}};
          if (&t == &targets[2]) nodes.emplace_back("B", pb->proc->pid);
          std::vector<double> cpu0;
          for (auto& nd : nodes) cpu0.push_back(cpu_seconds(nd.second));
          const auto shared0 = core_ticks(cores.rest);
          Summary s = run(t.port, "/ide/v1/sessions/" + t.sid + "/chat",
                          {{"Authorization", "Bearer " + t.token}, {"Accept", "text/event-stream"}}, body, n, level);
          if (level == 256) {
            const auto shared1 = core_ticks(cores.rest);
            shared[t.name].push_back((shared1.first - shared0.first) / std::max(1.0, shared1.second - shared0.second));
          }
          if (level == 256)
            for (size_t k = 0; k < nodes.size(); ++k)
              busy[std::string(t.name) + " " + nodes[k].first].push_back((cpu_seconds(nodes[k].second) - cpu0[k]) /
                                                                         s.wall_s / node_cores);
          if (s.failed) print(t.name, s);
          first[t.name][level].push_back(s.first_p50);
          tput[t.name][level].push_back(s.streams_per_s);
          events[t.name][level].push_back(s.events_per_s);
        }
      std::printf("%3d at once (%d streams):\n", level, n);
      for (auto& t : targets)
        std::printf("    %-10s first event p50 %s ms, throughput %s streams/s (%s events/s)\n", t.name,
                    spread(first[t.name][level]).c_str(), spread(tput[t.name][level]).c_str(),
                    spread(events[t.name][level]).c_str());
    }
    // The same 256 streams from 64 accounts, 4 each (the per-account default), as a shared server
    // sees them: one account's streams count, and add their usage, under that account's rows, so
    // with one account the two nodes mostly wait on each other's transactions.
    constexpr int kAccounts = 64;
    std::vector<Ask> many;
    for (int i = 0; i < kAccounts; ++i) {
      const std::string who = "bench-" + std::to_string(i) + "@example.test";
      cli(pg_url, key, "user add --email " + who + " --plan enterprise", password);
      const std::string token = cli(pg_url, key, "token issue --email " + who);
      many.push_back({"/ide/v1/sessions/" + new_session(pa->port, token) + "/chat",
                      {{"Authorization", "Bearer " + token}, {"Accept", "text/event-stream"}}});
    }
    std::map<std::string, std::vector<double>> many_tput;
    for (int r = 0; r < runs; ++r)
      for (const auto& [name, port] : {std::pair<std::string, int>{"postgresql", pa->port}, {"2 nodes", lb_port}}) {
        Summary s = run(port, many, body, streams_per_run(256), 256);
        if (s.failed) print(name.c_str(), s);
        many_tput[name].push_back(s.streams_per_s);
      }
    std::printf("256 at once from %d accounts (%d streams):\n", kAccounts, streams_per_run(256));
    for (auto& [name, xs] : many_tput)
      std::printf("    %-10s throughput %s streams/s\n", name.c_str(), spread(xs).c_str());

    const double pg_vs_sqlite = median(first["postgresql"][1]) / std::max(1e-6, median(first["sqlite"][1]));
    const double two_vs_one = median(tput["2 nodes"][256]) / std::max(1e-6, median(tput["postgresql"][256]));
    // The floor of that ratio: the SQLite node's first event plus the one round trip to the shared
    // database that a node of several cannot do without (the token, the account's stream slot).
    const double floor_ratio =
        (median(first["sqlite"][1]) + median(round_trip)) / std::max(1e-6, median(first["sqlite"][1]));
    std::printf("one round trip to PostgreSQL from node A's cores: %s ms\n", spread(round_trip).c_str());
    // A tighter floor: what a PostgreSQL node asks of the database before the first event (the
    // token, session, files and usage read and the stream slot taken, in one round trip).
    const double work_ratio =
        (median(first["sqlite"][1]) + median(turn_work)) / std::max(1e-6, median(first["sqlite"][1]));
    std::printf(
        "the turn's reads and its stream slot from node A's cores: %s ms; the SQLite node's first event plus "
        "them: %.2f of it\n",
        spread(turn_work).c_str(), work_ratio);
    // Asked back to back, the database's process never idles between two asks; a node at one
    // stream asks once a stream (about 0.6 ms), and a process idle that long wakes more slowly:
    // the floor that a node at one stream can reach.
    const double paced_ratio =
        (median(first["sqlite"][1]) + median(turn_work_paced)) / std::max(1e-6, median(first["sqlite"][1]));
    std::printf(
        "  the same asked once every 0.6 ms more, as a node at one stream asks it: %s ms; the SQLite node's first "
        "event plus them: %.2f of it\n",
        spread(turn_work_paced).c_str(), paced_ratio);
    std::printf(
        "first event at 1 stream, PostgreSQL node / SQLite node: %.2f (goal at most 1.3; floor %.2f: the "
        "SQLite node's first event plus one round trip)\n",
        pg_vs_sqlite, floor_ratio);
    std::printf(
        "  against the floor: %.2f; against the SQLite node's first event plus the turn's reads and slot asked "
        "as a node asks them: %.2f (goal at most 1.3)\n",
        pg_vs_sqlite / floor_ratio, pg_vs_sqlite / paced_ratio);
    std::printf("throughput at 256 streams of one account, 2 nodes / 1 node on PostgreSQL: %.2f\n", two_vs_one);
    std::printf("throughput at 256 streams of %d accounts, 2 nodes / 1 node on PostgreSQL: %.2f (goal at least 1.6)\n",
                kAccounts, median(many_tput["2 nodes"]) / std::max(1e-6, median(many_tput["postgresql"])));
    std::printf("throughput at 64 streams, 2 nodes / 1 node on PostgreSQL: %.2f\n",
                median(tput["2 nodes"][64]) / std::max(1e-6, median(tput["postgresql"][64])));
    // A node short of its cores' time (below 1) waits on the load, haproxy or the database.
    std::printf("share of each node's cores in use at 256 streams:");
    for (auto& [name, xs] : busy) std::printf("  %s %s", name.c_str(), spread(xs).c_str());
    std::printf("\n");
    // Near 1, the load, haproxy and PostgreSQL (with whatever else the machine runs there) hold the nodes.
    std::printf("share of the cores of the load, haproxy and PostgreSQL (%s) in use at 256 streams:",
                cores.rest.c_str());
    for (auto& [name, xs] : shared) std::printf("  %s %s", name.c_str(), spread(xs).c_str());
    std::printf("\n");

    // Sign-in: each node on its own cores, as many sign-ins at once as it has cores, twice over.
    std::vector<double> floor, on_sqlite, on_pg;
    for (int r = 0; r < runs; ++r) {
      floor.push_back(argon2_rate(cores.a, node_cores, 4) / node_cores);
      on_sqlite.push_back(sign_in_rate(sq->port, email, password, 2 * node_cores, 4) / node_cores);
      on_pg.push_back(sign_in_rate(pa->port, email, password, 2 * node_cores, 4) / node_cores);
    }
    std::printf("sign-in per core: Argon2id floor %s /s, SQLite node %s /s, PostgreSQL node %s /s\n",
                spread(floor).c_str(), spread(on_sqlite).c_str(), spread(on_pg).c_str());
    std::printf("sign-ins against the Argon2id floor: SQLite %.2f, PostgreSQL %.2f\n",
                median(on_sqlite) / std::max(1e-6, median(floor)), median(on_pg) / std::max(1e-6, median(floor)));
    std::printf("the machine's load average at the end: %s\n", load_average().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s (logs in %s)\n", e.what(), dir.c_str());
    status = 1;
  }
  if (!pg_url.empty()) sh("bash " VEXAL_TEST_POSTGRES_SCRIPT " stop " + state);
  if (status == 0) std::filesystem::remove_all(dir);
  return status;
}
