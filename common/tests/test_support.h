// Shared helpers of the store tests: every test runs with HOME and XDG_*
// pointed at a fresh temporary folder, never at the real home.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexal::testing_support {

namespace fs = std::filesystem;

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  fs::path root, home, data, config;
};

std::string slurp(const fs::path& p);
void spit(const fs::path& p, std::string_view bytes);
unsigned mode_of(const fs::path& p);
// `depth` nested arrays around nothing: "[[[]]]" is depth 3.
std::string nested_arrays(std::size_t depth);

// Runs `body` in a forked child and returns its exit status (or -1).
int in_child(const std::function<int()>& body);

}  // namespace vexal::testing_support
