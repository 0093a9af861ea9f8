// Many concurrent chat streams from the offline model on one node, against the same number of
// plain streamed answers (the same bytes, one write per event) from a minimal cpp-httplib handler
// measured in the same run. The ratios show what the backend adds: auth, session lookup, quota,
// the model thread and its queue, usage accounting.
//
// At each level of concurrency (1, 64, 256 and 1024 clients unless --concurrency names one), each
// client runs its streams back to back, and runs take turns between the reference and the
// backend. Two kinds of runs: unpaced (the offline model with no pause, the reference writing as
// fast as it can), and paced as the offline model is by default (15 ms between events, the
// reference sleeping as long). Each prints, as min / median / max over the runs, the ratios
// backend / reference of the first event's median and of throughput (complete streams per
// second), and the streams not complete (refused, broken, or short of the answer's events).
//
// The first event is also set against a checked reference: the same streamer reading, before
// its first event, what a chat turn reads of the store (Store::turn_reads: the token with its
// account and usage windows, the session and its files) from a store of its own on the backend's
// database, and counting its usage before its last event (Store::add_usage, as a turn must, so a
// quota read right after the stream shows it): the floor of any streamer that checks who asks and
// for what and counts what it gave.
//
//   vexal_backend_bench [--streams N] [--concurrency C] [--runs R] [--prompt TEXT] [--only paced|unpaced]
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "load.h"
#include "quota.h"
#include "server.h"
#include "store.h"
#include "util.h"

using namespace vexal;
using namespace vexal::backend;
using namespace vexal::bench;

namespace {

constexpr int kPaceMs = 15;  // the offline model's default pause between events

// A backend on a port of its own, with one signed-in account and an IDE session.
struct Backend {
  std::unique_ptr<Server> server;
  int port = 0;
  std::string token, sid, chat_path;
  httplib::Headers auth;

  Backend(const std::string& db, int delay_ms, int concurrency, SystemClock& clock) {
    Settings s;
    s.port = 0;
    s.db_path = db;
    s.offline_delay_ms = delay_ms;
    s.log_requests = false;
    s.threads = concurrency * 2 + 8;
    s.max_streams = concurrency * 2;
    s.max_streams_per_user = concurrency * 2;
    // As an operator sizes a node for this many chats at once from one address.
    s.max_connections = std::max(4096, concurrency * 4);
    s.max_connections_per_address = std::max(256, concurrency * 2);
    s.health_interval_s = 3600;
    server = std::make_unique<Server>(s, clock);
    port = server->start();
    User u = server->accounts().create_user("bench@example.test", "", "enterprise", "bench-password").value.value();
    token = server->accounts().issue_token(u.id);
    httplib::Client c("127.0.0.1", port);
    auto created = c.Post("/ide/v1/sessions", {{"Authorization", "Bearer " + token}}, "{}", "application/json");
    sid = Json::parse(created->body)["session"]["id"];
    chat_path = "/ide/v1/sessions/" + sid + "/chat";
    auth = {{"Authorization", "Bearer " + token}, {"Accept", "text/event-stream"}};
  }
  ~Backend() { server->stop(); }
};

// Streams not complete: failed, or short of the answer's events.
size_t not_complete(const Summary& s, int streams, size_t events_per_answer) {
  const size_t whole = s.events / std::max<size_t>(events_per_answer, 1);
  return std::max(s.failed, static_cast<size_t>(streams) - std::min(whole, static_cast<size_t>(streams)));
}

}  // namespace

int main(int argc, char** argv) {
  int streams = 0, runs = 5;
  std::vector<int> levels = {1, 64, 256, 1024};
  std::string prompt = "markdown", only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--streams")
      streams = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--concurrency")
      levels = {std::max(1, std::atoi(argv[i + 1]))};
    else if (a == "--runs")
      runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--prompt")
      prompt = argv[i + 1];
    else if (a == "--only")
      only = argv[i + 1];
  }
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/vexal-backend-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);

  // Each connection is a descriptor on both sides, in this one process.
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  SystemClock clock;
  const int concurrency = *std::max_element(levels.begin(), levels.end());
  Backend unpaced(dir + "/bench.db", 0, concurrency, clock), paced(dir + "/paced.db", kPaceMs, concurrency, clock);
  std::string body = dump_json(Json{{"messages", Json::array({{{"role", "user"}, {"content", prompt}}})}});

  // The reference answers with exactly the bytes of one backend answer, one write per event.
  httplib::Client c("127.0.0.1", unpaced.port);
  auto sample = c.Post(unpaced.chat_path, unpaced.auth, body, "application/json");
  std::vector<std::string> events;
  for (size_t p = 0, q; (q = sample->body.find("\n\n", p)) != std::string::npos; p = q + 2)
    events.push_back(sample->body.substr(p, q + 2 - p));
  auto ref_store = open_sqlite_store(StoreOptions{dir + "/bench.db"});
  const std::string token_hash = sha256_hex(unpaced.token);
  httplib::Server ref;
  ref.set_tcp_nodelay(true);  // as the backend answers
  ref.new_task_queue = [&] { return new httplib::ThreadPool(static_cast<size_t>(concurrency) + 8); };
  const int64_t user_id = ref_store->token_user(token_hash).value().user.id;
  std::atomic<uint64_t> ref_turns{0};
  ref.Post("/stream", [&](const httplib::Request& req, httplib::Response& res) {
    const bool checked = req.has_param("checked");
    if (checked) ref_store->turn_reads(token_hash, unpaced.sid);
    const bool pace = req.has_param("paced");
    res.set_chunked_content_provider("text/event-stream", [&, pace, checked](size_t, httplib::DataSink& sink) {
      for (size_t i = 0; i < events.size(); ++i) {
        if (i > 0 && pace) std::this_thread::sleep_for(std::chrono::milliseconds(kPaceMs));
        // A checked stream also counts its usage before its last event, as a turn must (a quota
        // read right after the stream shows it): streams ending together write together.
        if (checked && i + 1 == events.size()) {
          const int64_t now = clock.now();
          ref_store->add_usage("ref-" + std::to_string(ref_turns++), user_id, 100, now, kFiveHours,
                               week_start_monday_utc(now));
        }
        if (!sink.write(events[i].data(), events[i].size())) return false;
      }
      sink.done();
      return true;
    });
  });
  int ref_fd = -1;
  ref.set_socket_options([&ref_fd](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ref_fd = sock;
  });
  int ref_port = ref.bind_to_any_port("127.0.0.1");
  ::listen(ref_fd, 4096);  // at least the backend's backlog, not the library's 5
  std::thread ref_thread([&] { ref.listen_after_bind(); });
  while (!ref.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::printf("prompt \"%s\" (%zu events per answer), %d runs per level, reference and backend taking turns\n",
              prompt.c_str(), events.size(), runs);
  std::printf("load average at start: %s", read_file("/proc/loadavg").c_str());
  run(ref_port, "/stream", {}, body, 100, std::min(concurrency, 64));  // warm-up of both
  run(unpaced.port, unpaced.chat_path, unpaced.auth, body, 100, std::min(concurrency, 64));
  bool lost = false;
  for (const bool is_paced : {false, true}) {
    if (!only.empty() && only != (is_paced ? "paced" : "unpaced")) continue;
    std::printf("\n%s\n", is_paced ? "paced: 15 ms between events (the offline model's default)"
                                   : "unpaced: events as fast as the client takes them");
    Backend& be = is_paced ? paced : unpaced;
    const std::string ref_path = is_paced ? "/stream?paced=1" : "/stream";
    const std::string checked_path = ref_path + (is_paced ? "&checked=1" : "?checked=1");
    for (int level : levels) {
      // Unpaced: enough streams back to back for a second or so (a run of a tenth of a second
      // swings with whatever else the machine runs); paced: two streams per client.
      const int n = is_paced ? level * 2 : (streams > 0 ? streams : std::max(2000, level * 8));
      std::vector<double> ref_p50, be_p50, checked_p50, first, floor, first_checked, thr, opening, kept;
      size_t ref_lost = 0, be_lost = 0;
      for (int r = 0; r < runs; ++r) {
        Summary a = run(ref_port, ref_path, {}, body, n, level);
        Summary b = run(be.port, be.chat_path, be.auth, body, n, level);
        Summary k = run(ref_port, checked_path, {}, body, n, level);
        const size_t a_lost = not_complete(a, n, events.size()), b_lost = not_complete(b, n, events.size()),
                     k_lost = not_complete(k, n, events.size());
        if (r == 0 || a_lost || b_lost || k_lost) {
          std::printf("  %d at once, run %d:\n", level, r + 1);
          print("reference", a);
          print("backend", b);
          print("checked", k);
        }
        ref_p50.push_back(a.first_p50);
        be_p50.push_back(b.first_p50);
        checked_p50.push_back(k.first_p50);
        first.push_back(b.first_p50 / std::max(a.first_p50, 1e-6));
        floor.push_back(k.first_p50 / std::max(a.first_p50, 1e-6));
        first_checked.push_back(b.first_p50 / std::max(k.first_p50, 1e-6));
        opening.push_back(b.first_p50_opening / std::max(k.first_p50_opening, 1e-6));
        kept.push_back(b.first_p50_kept / std::max(k.first_p50_kept, 1e-6));
        thr.push_back(b.streams_per_s / std::max(a.streams_per_s, 1e-9));
        ref_lost += a_lost + k_lost;
        be_lost += b_lost;
      }
      lost = lost || be_lost > 0;
      std::printf("%4d at once (%d streams x %d runs): first event p50 reference %s ms, checked %s ms, backend %s ms\n",
                  level, n, runs, spread(ref_p50).c_str(), spread(checked_p50).c_str(), spread(be_p50).c_str());
      std::printf(
          "    ratio backend/reference: throughput %s (goal 0.8)  first event %s  not complete: reference %zu, "
          "backend %zu\n",
          spread(thr).c_str(), spread(first).c_str(), ref_lost, be_lost);
      std::printf(
          "    first event: checked reference / reference %s (the floor), backend / checked reference %s "
          "(goal %s)\n",
          spread(floor).c_str(), spread(first_checked).c_str(), is_paced ? "2" : (level == 1 ? "1.5" : "-"));
      std::printf("    of it, streams that opened their connection %s, streams on a kept-alive one %s\n",
                  spread(opening).c_str(), spread(kept).c_str());
    }
  }
  std::printf("\nload average at end: %s", read_file("/proc/loadavg").c_str());
  ref.stop();
  ref_thread.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return lost ? 1 : 0;
}
