// When the host asks the web engine to collect: some seconds after the page
// leaves a conversation or stops saving, one collection for a run of
// switches, never while a chain runs; on a clock of the test's own.
#include "shell/idle_collection.h"

#include "platform/null/null_ui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using vexal::ide::shell::IdleCollection;
using vexal::ide::shell::IdleCollector;
using Ms = std::chrono::milliseconds;
using Clock = IdleCollection::Clock;

constexpr IdleCollection::Timing kTiming{Ms(3000), Ms(10000), Ms(20000)};

// One step: at `at` ms, a command (session, save flag), or nothing but a look.
struct Step {
  int at;
  std::string session;  // "" with no flag: only a look at the clock
  std::optional<bool> streaming;
};

// The times (ms) at which take() answers true, looking every 100 ms up to `until`.
std::vector<int> collections(const std::vector<Step>& steps, int until) {
  IdleCollection policy(kTiming);
  const Clock::time_point t0{};
  std::vector<int> taken;
  std::size_t next = 0;
  for (int t = 0; t <= until; t += 100) {
    for (; next < steps.size() && steps[next].at <= t; ++next) {
      policy.saw(steps[next].session, steps[next].streaming, t0 + Ms(steps[next].at));
      if (policy.take(t0 + Ms(steps[next].at))) taken.push_back(steps[next].at);
    }
    if (policy.take(t0 + Ms(t))) taken.push_back(t);
  }
  return taken;
}

TEST(IdleCollection, CollectsAtQuietMomentsOnly) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int until;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"nothing happened", {}, 60000, {}},
      {"one conversation read, no switch, no save", {{0, "a", {}}}, 60000, {}},
      {"a switch: 3 s later", {{0, "a", {}}, {1000, "b", {}}}, 60000, {4000}},
      {"a run of switches is one collection, 3 s after the last",
       {{0, "a", {}}, {1000, "b", {}}, {2000, "c", {}}, {3500, "a", {}}, {4000, "b", {}}},
       60000,
       {7000}},
      {"saves, then quiet: 10 s after the last save",
       {{0, "a", false}, {500, "a", false}, {900, "a", false}},
       60000,
       {10900}},
      {"a switch while a chain runs waits for the chain's last save",
       {{0, "a", {}},
        {1000, "b", true},
        {1400, "b", true},
        {1800, "b", true},
        {2200, "b", true},
        {2600, "b", true},
        {3000, "b", true},
        {3400, "b", true},
        {3800, "b", true},
        {4200, "b", true},
        {4600, "b", true},
        {5000, "b", false}},
       8000,
       {5000}},
      {"the list and reads do not end a chain",
       {{0, "a", {}}, {1000, "b", true}, {2000, "", {}}, {4500, "b", {}}, {6000, "", {}}},
       15000,
       {}},
      {"a chain whose last save never comes ends after 20 s of silence",
       {{0, "a", {}}, {1000, "b", true}, {1400, "b", true}},
       30000,
       {21400}},
      {"one collection at a chain's end covers its saves too",
       {{0, "a", {}}, {1000, "b", true}, {4200, "b", false}, {4300, "b", true}, {4700, "b", false}},
       30000,
       {4200, 14700}},
  };
  for (const auto& c : cases) EXPECT_EQ(collections(c.steps, c.until), c.want) << c.what;
}

TEST(IdleCollection, NextIsWhenTheWaitEnds) {
  IdleCollection policy(kTiming);
  const Clock::time_point t0{};
  EXPECT_FALSE(policy.next());
  policy.saw("a", std::nullopt, t0);
  policy.saw("b", true, t0 + Ms(1000));
  // A chain runs: the switch's collection waits for its silence at the latest.
  EXPECT_EQ(policy.next(), t0 + Ms(21000));
  policy.saw("b", false, t0 + Ms(2000));
  EXPECT_EQ(policy.next(), t0 + Ms(4000));
  EXPECT_TRUE(policy.take(t0 + Ms(4000)));
  EXPECT_FALSE(policy.next());
}

// The driver on the display-less platform: the timer it sets leads to the
// collection, and a chain's save keeps it off.
TEST(IdleCollector, AsksTheEngineOnceTheWaitIsOver) {
  vexal::ide::platform::null::NullUi ui;
  Clock::time_point now{};
  IdleCollector collector(ui, kTiming, [&] { return now; });
  auto collected = [&] {
    return std::count(ui.calls().begin(), ui.calls().end(), std::string("ui: collect_script_garbage"));
  };
  collector.saw("a", std::nullopt);
  now += Ms(500);
  collector.saw("b", true);
  now += Ms(3000);
  ui.run_timers();  // the chain still runs
  EXPECT_EQ(collected(), 0);
  collector.saw("b", false);  // its last save
  EXPECT_EQ(collected(), 1);
  now += Ms(60000);
  ui.run_timers();
  EXPECT_EQ(collected(), 1);
  collector.saw("a", std::nullopt);
  now += Ms(3000);
  EXPECT_EQ(ui.run_timers(), 1u);
  EXPECT_EQ(collected(), 2);
}

}  // namespace
