// Many concurrent chat streams from the offline model on one node, against the same number of
// plain streamed answers (the same bytes, one write per event) from a minimal cpp-httplib handler
// measured in the same run. The ratios show what the backend adds: auth, session lookup, quota,
// the model thread and its queue, usage accounting.
//
// At each level of concurrency (1, 64 and 256 streams at once unless --concurrency names one),
// several runs take turns between the reference and the backend; it prints the first event's
// median and the ratio backend / reference as min / median / max over the runs, and streams lost.
//
//   vexal_backend_bench [--streams N] [--concurrency C] [--runs R] [--prompt TEXT]
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "load.hpp"
#include "server.hpp"
#include "util.hpp"

using namespace vexal;
using namespace vexal::backend;
using namespace vexal::bench;

int main(int argc, char** argv) {
  int streams = 0, runs = 5;
  std::vector<int> levels = {1, 64, 256};
  std::string prompt = "markdown";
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
  }
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/vexal-backend-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);

  SystemClock clock;
  Settings s;
  s.port = 0;
  s.db_path = dir + "/bench.db";
  s.offline_delay_ms = 0;
  s.log_requests = false;
  const int concurrency = *std::max_element(levels.begin(), levels.end());
  s.threads = concurrency * 2 + 8;
  s.max_streams = concurrency * 2;
  s.max_streams_per_user = concurrency * 2;
  s.health_interval_s = 3600;
  Server server(s, clock);
  int port = server.start();
  User u = server.accounts().create_user("bench@example.test", "", "enterprise", "bench-password");
  std::string token = server.accounts().issue_token(u.id);
  httplib::Client c("127.0.0.1", port);
  auto created = c.Post("/ide/v1/sessions", {{"Authorization", "Bearer " + token}}, "{}", "application/json");
  std::string sid = Json::parse(created->body)["session"]["id"];
  std::string body = dump_json(Json{{"messages", Json::array({{{"role", "user"}, {"content", prompt}}})}});
  httplib::Headers auth{{"Authorization", "Bearer " + token}, {"Accept", "text/event-stream"}};

  // The reference answers with exactly the bytes of one backend answer, one write per event.
  auto sample = c.Post("/ide/v1/sessions/" + sid + "/chat", auth, body, "application/json");
  std::vector<std::string> events;
  for (size_t p = 0, q; (q = sample->body.find("\n\n", p)) != std::string::npos; p = q + 2)
    events.push_back(sample->body.substr(p, q + 2 - p));
  httplib::Server ref;
  ref.set_tcp_nodelay(true);  // as the backend answers
  ref.new_task_queue = [&] { return new httplib::ThreadPool(static_cast<size_t>(s.threads)); };
  ref.Post("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      for (auto& e : events)
        if (!sink.write(e.data(), e.size())) return false;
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
  ::listen(ref_fd, 1024);  // the backend's backlog, not the library's 5
  std::thread ref_thread([&] { ref.listen_after_bind(); });
  while (!ref.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::printf("prompt \"%s\" (%zu events per answer), %d runs per level, reference and backend taking turns\n",
              prompt.c_str(), events.size(), runs);
  run(ref_port, "/stream", {}, body, 100, std::min(concurrency, 64));  // warm-up of both
  run(port, "/ide/v1/sessions/" + sid + "/chat", auth, body, 100, std::min(concurrency, 64));
  bool lost = false;
  for (int level : levels) {
    const int n = streams > 0 ? streams : std::max(500, level * 8);
    std::vector<double> ref_p50, be_p50, ratio_p50, ratio_p95;
    size_t ref_failed = 0, be_failed = 0;
    for (int r = 0; r < runs; ++r) {
      Summary a = run(ref_port, "/stream", {}, body, n, level);
      Summary b = run(port, "/ide/v1/sessions/" + sid + "/chat", auth, body, n, level);
      if (r == 0 || a.failed || b.failed) {
        print("reference", a);
        print("backend", b);
      }
      ref_p50.push_back(a.first_p50);
      be_p50.push_back(b.first_p50);
      ratio_p50.push_back(b.first_p50 / std::max(a.first_p50, 1e-6));
      ratio_p95.push_back(b.first_p95 / std::max(a.first_p95, 1e-6));
      ref_failed += a.failed;
      be_failed += b.failed;
    }
    lost = lost || be_failed > 0;
    std::printf("%3d at once (%d streams x %d runs): first event p50 reference %s ms, backend %s ms\n", level, n, runs,
                spread(ref_p50).c_str(), spread(be_p50).c_str());
    std::printf(
        "    ratio backend/reference, first event p50: %s  p95: %s  (goal 1.5)  lost: reference %zu, backend %zu\n",
        spread(ratio_p50).c_str(), spread(ratio_p95).c_str(), ref_failed, be_failed);
  }
  ref.stop();
  ref_thread.join();
  server.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return lost ? 1 : 0;
}
