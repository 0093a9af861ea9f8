// The bridge's handling of what an MCP server answers: the bytes of a stdio stream (one
// message per line) or of an SSE-framed HTTP answer, read as JSON-RPC messages and matched to
// a pending tools/call; the answer then mapped for the page as a result, an error or a tool
// list. The first input byte picks the framing; the request waiting has id 1.
#include "call_result.h"
#include "common/sse.h"
#include "fuzz_support.h"
#include "mcp_session.h"
#include "server_entry.h"

using namespace vexal;
using namespace vexal::bridge;

namespace {

// Hands the server's messages to the session while its request is being sent, so the
// request finds its answer already there.
class ScriptedTransport final : public Transport {
 public:
  explicit ScriptedTransport(std::vector<Json> script) : script_(std::move(script)) {}
  common::Result<void> open(MessageFn on_message, ClosedFn on_closed) override {
    on_message_ = std::move(on_message);
    on_closed_ = std::move(on_closed);
    return common::Result<void>::ok();
  }
  common::Result<void> send(const Json& message) override {
    sent_.push_back(message);
    if (delivered_) return common::Result<void>::ok();  // our answer to a request of the server's
    delivered_ = true;
    for (auto& m : script_) on_message_(std::move(m));
    return common::Result<void>::ok();
  }
  void close() override {}
  std::string kind() const override { return "scripted"; }

 private:
  std::vector<Json> script_;
  std::vector<Json> sent_;
  bool delivered_ = false;
  MessageFn on_message_;
  ClosedFn on_closed_;
};

// As the stdio transport reads its server's standard output.
std::vector<Json> read_lines(std::string_view bytes) {
  std::vector<Json> out;
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    if (auto m = parse_peer_json(line); m && m->is_object()) out.push_back(std::move(*m));
  }
  return out;
}

// As the HTTP transports read an event-stream answer.
std::vector<Json> read_events(std::string_view bytes) {
  std::vector<Json> out;
  common::sse::Reader reader;
  auto take = [&](const common::sse::Event& ev) {
    if (ev.event != "message") return;
    if (auto m = parse_peer_json(ev.data)) out.push_back(std::move(*m));
  };
  reader.feed(bytes, take);
  reader.finish(take);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::text_of(data + 1, size - 1);
  auto script = data[0] % 2 == 0 ? read_lines(bytes) : read_events(bytes);
  McpSession session(std::make_unique<ScriptedTransport>(std::move(script)));
  bool tools_changed = false;
  fuzz::expect(static_cast<bool>(session.open([](const std::string&) {}, [&] { tools_changed = true; })),
               "the session opens");
  auto reply = session.request("tools/call", Json{{"name", "echo"}, {"arguments", Json::object()}},
                               std::chrono::milliseconds(0));
  switch (reply.kind) {
    case McpSession::Reply::Kind::Result: {
      Answer a = map_call_result(reply.result);
      fuzz::expect(a.status == 200 || a.status == 502, "a result maps to 200 or 502");
      (void)to_text(a.body);
      break;
    }
    case McpSession::Reply::Kind::Error: {
      std::string why = ServerEntry::describe_error(reply.error);
      fuzz::expect(!why.empty(), "an error answer says why");
      break;
    }
    case McpSession::Reply::Kind::Timeout:
      fuzz::expect(!reply.text.empty(), "a call without an answer says why");
      break;
    default:
      fuzz::expect(false, "the call is answered, refused or timed out");
  }
  session.close();
  return 0;
}
