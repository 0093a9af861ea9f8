// The command line: serve, and the account commands an operator uses.
#pragma once
#include <iosfwd>
#include <string>
#include <vector>

namespace vexal::backend {

int run_cli(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace vexal::backend
