// The reference of the tool-call benchmark: the host's read_workspace_file
// body called directly, as the command's task runs it, with no channel and
// no page. Prints the median microseconds per call of `rounds` rounds.
//   vexal-bench-read-native <file> [calls-per-round] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/workspace.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file> [calls-per-round] [rounds]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int calls = argc > 2 ? std::atoi(argv[2]) : 500;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
  std::vector<double> per_call;
  for (int r = 0; r <= rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
      auto result = vexal::common::workspace::read_workspace_file(path);
      if (!result.ok) {
        std::fprintf(stderr, "%s\n", result.error.c_str());
        return 1;
      }
    }
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (r > 0) per_call.push_back(us / calls);  // round 0 warms the page cache
  }
  std::sort(per_call.begin(), per_call.end());
  std::printf("%.3f\n", per_call[per_call.size() / 2]);
  return 0;
}
