// The load of the backend benchmarks: many chat streams at once over kept-alive connections,
// each timed to its first event and its end, summed up as medians and spreads.
#pragma once
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vexal::bench {

using Clk = std::chrono::steady_clock;

struct Sample {
  double first_ms = 0, total_ms = 0;
  size_t events = 0;
  bool ok = false;
  bool opening = false;  // its client's first: it opened the connection
  std::string why;       // of a failure
};

struct Summary {
  double wall_s = 0, first_p50 = 0, first_p95 = 0, events_per_s = 0, streams_per_s = 0;
  // The first event's median of the streams that opened their connection, and of those that went
  // on a kept-alive one: a server's way from accept to its first request is apart from the rest.
  double first_p50_opening = 0, first_p50_kept = 0;
  size_t failed = 0, events = 0;
  std::map<std::string, size_t> why;  // failures by cause
};

// Where one client sends its chats: with several, client t uses the (t mod n)-th, so the streams
// of many accounts run at once as they do on a shared server.
struct Ask {
  std::string path;
  httplib::Headers headers;
};

inline Summary run(int port, const std::vector<Ask>& asks, const std::string& body, int streams, int concurrency);
inline double median(std::vector<double> xs);

inline Summary run(int port, const std::string& path, const httplib::Headers& headers, const std::string& body,
                   int streams, int concurrency) {
  return run(port, std::vector<Ask>{{path, headers}}, body, streams, concurrency);
}

inline Summary run(int port, const std::vector<Ask>& asks, const std::string& body, int streams, int concurrency) {
  std::vector<Sample> samples(static_cast<size_t>(streams));
  std::atomic<int> next{0};
  auto start = Clk::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < concurrency; ++t)
    ts.emplace_back([&, t] {
      const Ask& ask = asks[static_cast<size_t>(t) % asks.size()];
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(60, 0);
      c.set_keep_alive(true);  // as a browser holds its connection between requests
      c.set_tcp_nodelay(true);
      bool opening = true;
      for (int i; (i = next++) < streams;) {
        Sample& s = samples[static_cast<size_t>(i)];
        s.opening = std::exchange(opening, false);
        auto t0 = Clk::now();
        bool first = true;
        std::string tail;
        httplib::Request req;
        req.method = "POST";
        req.path = ask.path;
        req.headers = ask.headers;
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
        if (!s.ok)
          s.why = res.status > 0 ? "HTTP " + std::to_string(res.status) : "transport: " + httplib::to_string(err);
        s.total_ms = std::chrono::duration<double, std::milli>(Clk::now() - t0).count();
      }
    });
  for (auto& t : ts) t.join();
  Summary out;
  out.wall_s = std::chrono::duration<double>(Clk::now() - start).count();
  std::vector<double> firsts, opening, kept;
  for (auto& s : samples) {
    if (!s.ok) {
      ++out.failed;
      ++out.why[s.why];
      continue;
    }
    firsts.push_back(s.first_ms);
    (s.opening ? opening : kept).push_back(s.first_ms);
    out.events += s.events;
  }
  out.first_p50_opening = median(opening);
  out.first_p50_kept = median(kept);
  std::sort(firsts.begin(), firsts.end());
  if (!firsts.empty()) {
    out.first_p50 = firsts[firsts.size() / 2];
    out.first_p95 = firsts[std::min(firsts.size() - 1, firsts.size() * 95 / 100)];
  }
  out.events_per_s = static_cast<double>(out.events) / out.wall_s;
  out.streams_per_s = static_cast<double>(firsts.size()) / out.wall_s;
  return out;
}

inline void print(const char* name, const Summary& s) {
  std::printf("%-10s wall %7.3f s  first event p50 %8.3f ms  p95 %8.3f ms  %10.0f events/s  failed %zu\n", name,
              s.wall_s, s.first_p50, s.first_p95, s.events_per_s, s.failed);
  for (auto& [why, n] : s.why) std::printf("           %zu failed: %s\n", n, why.c_str());
}

inline double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs.empty() ? 0 : xs[xs.size() / 2];
}

inline std::string spread(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.2f / %.2f / %.2f", xs.front(), xs[xs.size() / 2], xs.back());
  return buf;
}

}  // namespace vexal::bench
