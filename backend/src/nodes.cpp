// The node directory: which servers the page may switch to, and their health.
#include "common/log.h"
#include "server_impl.hpp"

namespace vexal::backend {

void Server::Impl::init_nodes() {
  std::vector<NodeConfig> cfg;
  if (!s.nodes_file.empty()) {
    cfg = load_nodes(s.nodes_file);
  } else {
    cfg.push_back({s.node_id, s.public_origin, s.region, "This server"});
  }
  for (auto& n : cfg) {
    std::string url = trim_ascii(n.url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!listable_node_url(url)) {
      log::warning("node " + n.id + " left out of the directory: only https URLs are listed");
      continue;
    }
    n.url = url;
    nodes.push_back({n, "working", std::nullopt});
  }
}

bool Server::Impl::listable_node_url(const std::string& url) {
  std::string l = lower_ascii(url);
  if (l.rfind("https://", 0) == 0) return l.size() > 8;
  // The page's security policy admits plain http only for a server on this machine.
  if (l.rfind("http://", 0) != 0) return false;
  std::string host = l.substr(7, l.find_first_of(":/", l[7] == '[' ? l.find(']') : 7) - 7);
  return is_loopback_host(host);
}

OrderedJson Server::Impl::nodes_json() {
  OrderedJson list = OrderedJson::array();
  {
    std::lock_guard lk(nodes_m);
    for (auto& n : nodes) {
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
  out["defaultOrigin"] = s.public_origin;
  return out;
}

void Server::Impl::health_loop() {
  while (true) {
    std::vector<NodeConfig> list;
    {
      std::lock_guard lk(nodes_m);
      for (auto& n : nodes) list.push_back(n.cfg);
    }
    for (auto& n : list) {
      httplib::Client c(n.url);
      c.set_connection_timeout(5, 0);
      c.set_read_timeout(5, 0);
      auto r = c.Get("/api/health");
      bool up = r && r->status >= 200 && r->status < 300;
      std::lock_guard lk(nodes_m);
      for (auto& st : nodes)
        if (st.cfg.id == n.id) {
          st.status = up ? "working" : "down";
          st.last_checked = iso8601(clock.now());
        }
    }
    std::unique_lock lk(health_m);
    if (health_cv.wait_for(lk, std::chrono::seconds(s.health_interval_s), [&] { return stopping; })) return;
  }
}

}  // namespace vexal::backend
