// The node directory: which servers the page may switch to, and their health.
#include "nodes.h"

#include <httplib.h>

#include "common/log.h"

namespace vexal::backend {

NodeDirectory::NodeDirectory(const Clock& clock, const std::vector<NodeConfig>& nodes, int interval_s)
    : clock_(clock), interval_s_(interval_s) {
  // Taken by copy, as the URL is stored without its trailing slashes.
  for (NodeConfig n : nodes) {
    std::string url = trim_ascii(n.url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!listable_url(url)) {
      common::log::warning("node " + n.id + " left out of the directory: only https URLs are listed");
      continue;
    }
    n.url = url;
    // A node counts as working until its first check, with no time of checking.
    nodes_.push_back({n, "working", std::nullopt});
  }
}

bool NodeDirectory::listable_url(const std::string& url) {
  std::string l = lower_ascii(url);
  if (l.rfind("https://", 0) == 0) return l.size() > 8;
  // The page's security policy admits plain http only for a server on this machine.
  if (l.rfind("http://", 0) != 0) return false;
  std::string host = l.substr(7, l.find_first_of(":/", l[7] == '[' ? l.find(']') : 7) - 7);
  return is_loopback_host(host);
}

OrderedJson NodeDirectory::json(const std::string& default_origin) const {
  OrderedJson list = OrderedJson::array();
  {
    std::lock_guard lk(m_);
    for (auto& n : nodes_) {
      OrderedJson e;
      e["id"] = n.cfg.id;
      e["url"] = n.cfg.url;
      e["region"] = n.cfg.region;
      e["label"] = n.cfg.label;
      e["status"] = n.status;
      e["lastChecked"] = n.last_checked ? OrderedJson(*n.last_checked) : OrderedJson(nullptr);
      list.push_back(e);
    }
  }
  OrderedJson out;
  out["nodes"] = list;
  out["defaultOrigin"] = default_origin;
  return out;
}

void NodeDirectory::edit_urls(const std::function<void(std::string&)>& edit) {
  std::lock_guard lk(m_);
  for (auto& n : nodes_) edit(n.cfg.url);
}

void NodeDirectory::start() {
  // A second call while the thread is held does nothing.
  if (!thread_.joinable()) thread_ = std::thread([this] { health_loop(); });
}

void NodeDirectory::stop() {
  {
    std::lock_guard lk(stop_m_);
    // Set under the lock the waiting thread tests it with, so the wake-up cannot fall between its
    // test and its sleep.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // The flag is read only between rounds, so this waits for a round under way to finish.
  if (thread_.joinable()) thread_.join();
}

void NodeDirectory::health_loop() {
  while (true) {
    // The round works on a copy, so json() never waits for a slow node's request.
    std::vector<NodeConfig> list;
    {
      std::lock_guard lk(m_);
      for (auto& n : nodes_) list.push_back(n.cfg);
    }
    for (auto& n : list) {
      httplib::Client c(n.url);
      c.set_connection_timeout(5, 0);
      c.set_read_timeout(5, 0);
      auto r = c.Get("/api/health");
      // No answer at all counts as down, and so does a redirect or an error status.
      bool up = r && r->status >= 200 && r->status < 300;
      std::lock_guard lk(m_);
      for (auto& st : nodes_)
        if (st.cfg.id == n.id) {
          st.status = up ? "working" : "down";
          st.last_checked = iso8601(clock_.now());
        }
    }
    std::unique_lock lk(stop_m_);
    // The first round runs at once on start; this pause follows each round and ends early when
    // stop() is called.
    if (stop_cv_.wait_for(lk, std::chrono::seconds(interval_s_), [&] { return stopping_; })) return;
  }
}

}  // namespace vexal::backend
