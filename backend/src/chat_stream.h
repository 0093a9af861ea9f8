// The streamed chat turn: the model chosen, the quota checked, a stream slot taken, the turn run
// on the turn pool and its answer sent as server-sent events. Gets the store, the accounts, the
// clock, the models and their providers and the stream settings, nothing else of the server.
#pragma once
#include <httplib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accounts.h"
#include "config.h"
#include "http_util.h"
#include "provider.h"
#include "store.h"
#include "stream_slots.h"
#include "turn_pool.h"
#include "usage_backlog.h"

namespace vexal::backend {

struct StreamChannel;

class ChatStreams {
 public:
  using Request = httplib::Request;
  using Response = httplib::Response;

  struct Limits {
    int max_streams = 64;          // on this node
    int max_streams_per_user = 4;  // across the nodes
    int keepalive_ms = 15000;      // a comment line while the model is silent
  };

  // `models` and the providers must outlive the streams; `upstream` may be null (every model is
  // then answered offline).
  ChatStreams(Store& store, Accounts& accounts, const Clock& clock, const std::vector<ModelConfig>& models,
              ModelProvider& offline, ModelProvider* upstream, Limits limits);
  ~ChatStreams() { stop(); }
  ChatStreams(const ChatStreams&) = delete;
  ChatStreams& operator=(const ChatStreams&) = delete;

  // Streams the turn, or fails with the kind and text of the error answer.
  Answer chat(const Request& req, Response& res);
  // Open streams end now rather than holding the shutdown until their answers finish.
  void end_open_streams();
  // Once no request runs: ends the turn threads, writes the usage still waiting and lets go of
  // this node's slots. Safe to call twice.
  void stop();

 private:
  const ModelConfig* find_model(const std::string& id) const;
  const ModelConfig* default_model() const;
  ModelProvider& provider_for(const ModelConfig& m);
  void run_turn(ModelProvider& provider, const TurnInput& in, int64_t user_id, int64_t started, const std::string& slot,
                httplib::DataSink& sink);

  Store& store_;
  Accounts& accounts_;
  const Clock& clock_;
  const std::vector<ModelConfig>& models_;
  ModelProvider& offline_;
  ModelProvider* upstream_;
  const Limits limits_;
  UsageBacklog usage_;  // usage the database could not take yet
  StreamSlots slots_;   // chat streams open: this node's, and each account's across nodes
  std::mutex streams_m_;
  std::vector<std::weak_ptr<StreamChannel>> channels_;  // open streams, ended at shutdown
  bool shutting_down_ = false;
  TurnPool turns_;  // last, so it ends first
};

}  // namespace vexal::backend
