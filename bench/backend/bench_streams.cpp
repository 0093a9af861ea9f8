// Many concurrent chat streams from the offline model on one node, against the same number of
// plain streamed answers (the same bytes, one write per event) from a minimal cpp-httplib handler
// measured in the same run. The ratios show what the backend adds: auth, session lookup, quota,
// the model thread and its queue, usage accounting.
//
//   vexal_backend_bench [--streams N] [--concurrency C] [--prompt TEXT]
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "server.hpp"
#include "util.hpp"

using namespace vexal;
using Clk = std::chrono::steady_clock;

namespace {

struct Sample {
  double first_ms = 0, total_ms = 0;
  size_t events = 0;
  bool ok = false;
};

struct Summary {
  double wall_s = 0, first_p50 = 0, first_p95 = 0, events_per_s = 0;
  size_t failed = 0, events = 0;
};

Summary run(int port, const std::string& path, const httplib::Headers& headers, const std::string& body, int streams,
            int concurrency) {
  std::vector<Sample> samples(static_cast<size_t>(streams));
  std::atomic<int> next{0};
  auto start = Clk::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < concurrency; ++t)
    ts.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(60, 0);
      for (int i; (i = next++) < streams;) {
        Sample& s = samples[static_cast<size_t>(i)];
        auto t0 = Clk::now();
        bool first = true;
        std::string tail;
        httplib::Request req;
        req.method = "POST";
        req.path = path;
        req.headers = headers;
        req.set_header("Content-Type", "application/json");
        req.body = body;
        req.content_receiver = [&](const char* d, size_t n, uint64_t, uint64_t) {
          if (first) {
            s.first_ms = std::chrono::duration<double, std::milli>(Clk::now() - t0).count();
            first = false;
          }
          tail.append(d, n);
          size_t p;
          while ((p = tail.find("\n\n")) != std::string::npos) {
            ++s.events;
            tail.erase(0, p + 2);
          }
          return true;
        };
        httplib::Response res;
        httplib::Error err;
        s.ok = c.send(req, res, err) && res.status == 200;
        s.total_ms = std::chrono::duration<double, std::milli>(Clk::now() - t0).count();
      }
    });
  for (auto& t : ts) t.join();
  Summary out;
  out.wall_s = std::chrono::duration<double>(Clk::now() - start).count();
  std::vector<double> firsts;
  for (auto& s : samples) {
    if (!s.ok) {
      ++out.failed;
      continue;
    }
    firsts.push_back(s.first_ms);
    out.events += s.events;
  }
  std::sort(firsts.begin(), firsts.end());
  if (!firsts.empty()) {
    out.first_p50 = firsts[firsts.size() / 2];
    out.first_p95 = firsts[std::min(firsts.size() - 1, firsts.size() * 95 / 100)];
  }
  out.events_per_s = static_cast<double>(out.events) / out.wall_s;
  return out;
}

void print(const char* name, const Summary& s) {
  std::printf("%-10s wall %7.3f s  first event p50 %8.3f ms  p95 %8.3f ms  %10.0f events/s  failed %zu\n", name,
              s.wall_s, s.first_p50, s.first_p95, s.events_per_s, s.failed);
}

}  // namespace

int main(int argc, char** argv) {
  int streams = 2000, concurrency = 64;
  std::string prompt = "markdown";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--streams")
      streams = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--concurrency")
      concurrency = std::max(1, std::atoi(argv[i + 1]));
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
  auto sample = c.Post(("/ide/v1/sessions/" + sid + "/chat").c_str(), auth, body, "application/json");
  std::vector<std::string> events;
  for (size_t p = 0, q; (q = sample->body.find("\n\n", p)) != std::string::npos; p = q + 2)
    events.push_back(sample->body.substr(p, q + 2 - p));
  httplib::Server ref;
  ref.new_task_queue = [&] { return new httplib::ThreadPool(static_cast<size_t>(s.threads)); };
  ref.Post("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      for (auto& e : events)
        if (!sink.write(e.data(), e.size())) return false;
      sink.done();
      return true;
    });
  });
  int ref_port = ref.bind_to_any_port("127.0.0.1");
  std::thread ref_thread([&] { ref.listen_after_bind(); });
  while (!ref.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::printf("%d streams, %d at a time, prompt \"%s\" (%zu events per answer)\n", streams, concurrency, prompt.c_str(),
              events.size());
  run(ref_port, "/stream", {}, body, std::min(streams, 100), concurrency);  // warm-up
  Summary r = run(ref_port, "/stream", {}, body, streams, concurrency);
  Summary b = run(port, "/ide/v1/sessions/" + sid + "/chat", auth, body, streams, concurrency);
  print("reference", r);
  print("backend", b);
  std::printf("ratio backend/reference: wall %.2f  first-event p50 %.2f  p95 %.2f  event rate %.2f\n",
              b.wall_s / r.wall_s, b.first_p50 / std::max(r.first_p50, 1e-6), b.first_p95 / std::max(r.first_p95, 1e-6),
              b.events_per_s / std::max(r.events_per_s, 1e-6));
  ref.stop();
  ref_thread.join();
  server.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return b.failed == 0 ? 0 : 1;
}
