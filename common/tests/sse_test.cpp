// The event-stream reader against the cases the page's reader is tested with
// (tests/contract/chat-stream.json, "reading"), whole, a byte at a time and cut anywhere in two.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/json_strict.h"
#include "common/sse.h"

namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

// One Reader takes all the chunks, so an event cut between two of them must be completed from what
// the reader kept of the first.
Events read(const std::vector<std::string>& chunks) {
  Events got;
  vexal::common::sse::Reader reader;
  for (const auto& chunk : chunks) {
    reader.feed(chunk, [&](const vexal::common::sse::Event& e) { got.emplace_back(e.event, e.data); });
  }
  return got;
}

TEST(SseReader, ReadsTheSharedCasesHoweverTheBytesAreSplit) {
  std::ifstream in(std::string(VEXAL_CONTRACT_DIR) + "/chat-stream.json");
  ASSERT_TRUE(in) << "no contract fixture chat-stream.json";
  const auto cases = vexal::common::json::Json::parse(in)["reading"];
  // With an empty list the loop below would check nothing and the test would still pass.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto name = c["name"].get<std::string>();
    const auto sse = c["sse"].get<std::string>();
    Events want;
    for (const auto& e : c["events"]) want.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());

    EXPECT_EQ(read({sse}), want) << name << ", whole";
    std::vector<std::string> bytes;
    // This builds a string of one character, so a byte that is part of a longer UTF-8 sequence is
    // fed alone.
    for (char ch : sse) bytes.emplace_back(1, ch);
    EXPECT_EQ(read(bytes), want) << name << ", a byte at a time";
    // The bound is inclusive, so a stream of 5 bytes is cut in 6 ways; the first and last cut also
    // feed the reader an empty chunk.
    for (std::size_t i = 0; i <= sse.size(); ++i) {
      EXPECT_EQ(read({sse.substr(0, i), sse.substr(i)}), want) << name << ", cut at " << i;
    }
  }
}

}  // namespace
