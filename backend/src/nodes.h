// The node directory: which servers the page may switch to, and their health, checked by a
// thread of its own.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "util.h"

namespace vexal::backend {

class NodeDirectory {
 public:
  // The nodes of `nodes` whose URL the page may open (others are left out with a warning).
  NodeDirectory(const Clock& clock, const std::vector<NodeConfig>& nodes, int interval_s);
  ~NodeDirectory() { stop(); }
  NodeDirectory(const NodeDirectory&) = delete;
  NodeDirectory& operator=(const NodeDirectory&) = delete;

  static bool listable_url(const std::string& url);
  // {"nodes": [...], "defaultOrigin": ...}
  OrderedJson json(const std::string& default_origin) const;
  // Changes every node's URL in place (a "port 0" origin once the port is bound).
  void edit_urls(const std::function<void(std::string&)>& edit);
  void start();  // the health checks, every `interval_s`
  void stop();

 private:
  struct Node {
    NodeConfig cfg;
    std::string status = "working";
    std::optional<std::string> last_checked;
  };
  void health_loop();

  const Clock& clock_;
  const int interval_s_;
  mutable std::mutex m_;
  std::vector<Node> nodes_;
  std::mutex stop_m_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vexal::backend
