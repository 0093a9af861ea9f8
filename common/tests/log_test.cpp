// The one logger: the level filters, the program's tag is on every line, and a registered
// secret never shows, wherever it stands in a line.
#include "common/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vexal::common::log::Level;

// Both texts are rendered inside the sink callback, so a test compares finished strings and never
// holds on to the Line itself.
struct Captured {
  Level level;
  std::string terminal, file;
};

class Logger : public ::testing::Test {
 protected:
  void SetUp() override {
    vexal::common::log::set_program("vexal-test");
    vexal::common::log::set_level(Level::info);
    // The sink captures this and appends to lines, so it must not outlive the fixture; TearDown
    // takes it out before the object is destroyed.
    vexal::common::log::set_sink([this](const vexal::common::log::Line& line) {
      lines.push_back({line.level, vexal::common::log::terminal_text(line), vexal::common::log::file_text(line)});
    });
  }
  void TearDown() override { vexal::common::log::set_sink(nullptr); }
  std::vector<Captured> lines;
};

TEST_F(Logger, LevelsFilterAndTheTagIsOnEveryLine) {
  struct Case {
    Level lowest;
    std::vector<std::string> kept;
  } cases[] = {
      {Level::debug, {"d", "i", "w", "e"}},
      {Level::info, {"i", "w", "e"}},
      {Level::warning, {"w", "e"}},
      {Level::error, {"e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(vexal::common::log::level_name(c.lowest)));
    // The sink keeps appending to the same vector, so each case has to start from an empty one.
    lines.clear();
    vexal::common::log::set_level(c.lowest);
    vexal::common::log::debug("d");
    vexal::common::log::info("i");
    vexal::common::log::warning("w");
    vexal::common::log::error("e");
    std::vector<std::string> kept;
    for (const auto& l : lines) {
      // Each message is a single letter, so the last character of the rendered line tells which
      // call got through.
      kept.push_back(l.terminal.substr(l.terminal.size() - 1));
      // Searching backwards from position 0 can match at the very start and nowhere else, which
      // makes this a prefix check.
      EXPECT_EQ(l.terminal.rfind("[vexal-test] ", 0), 0u) << l.terminal;
    }
    EXPECT_EQ(kept, c.kept);
  }
  lines.clear();
  vexal::common::log::set_level(Level::info);
  vexal::common::log::warning("disk almost full");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].terminal, "[vexal-test] disk almost full");
  // <UTC time> <level> [program] text
  const std::string& f = lines[0].file;
  // The time takes 20 characters (0 to 19, ending in Z) and a space makes 21; "warning" and its
  // space add 8 before the terminal text.
  ASSERT_EQ(f.size(), 21 + lines[0].terminal.size() + 8) << f;
  EXPECT_EQ(f[4], '-');
  EXPECT_EQ(f[19], 'Z');
  EXPECT_EQ(f.substr(20), " warning [vexal-test] disk almost full");
}

TEST_F(Logger, ASecretNeverShows) {
  const std::string token = "vx_tok_9f8e7d6c5b4a";
  vexal::common::log::add_secret(token);
  vexal::common::log::add_secret("");  // ignored: it would match everywhere
  // The token stands after a word, after a bracket and twice with nothing between, so back-to-back
  // copies must each be replaced.
  vexal::common::log::error("sign-in failed for Bearer " + token + " (" + token + token + ")");
  vexal::common::log::info(token);
  vexal::common::log::info("nothing secret here");
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.terminal.find(token), std::string::npos) << l.terminal;
    EXPECT_EQ(l.file.find(token), std::string::npos) << l.file;
  }
  EXPECT_EQ(lines[0].terminal, "[vexal-test] sign-in failed for Bearer [secret] ([secret][secret])");
  EXPECT_EQ(lines[1].terminal, "[vexal-test] [secret]");
  EXPECT_EQ(lines[2].terminal, "[vexal-test] nothing secret here");
}

TEST_F(Logger, ALineStaysOneLine) {
  vexal::common::log::error("failed: first\nforged line\r\n");
  ASSERT_EQ(lines.size(), 1u);
  // Each line-break character becomes one space: the lone \n gives one, the closing \r\n gives the
  // two at the end.
  EXPECT_EQ(lines[0].terminal, "[vexal-test] failed: first forged line  ");
}

}  // namespace
