// Resolves the permission manifests and capabilities of a config folder into
// the access list the host compiles in, written as a C++ raw string literal:
//   vexal-access-list-gen <config folder> <output .inc>
#include "shell/access.h"
#include "shell/permissions.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vexal-access-list-gen <config folder> <output .inc>\n");
    return 2;
  }
  std::string text;
  try {
    text = vexal::ide::shell::dump_access_list(vexal::ide::shell::resolve_config(argv[1]));
    // The list must read back as itself (label patterns compile, nothing lost).
    if (!(vexal::ide::shell::parse_access_list(text) == vexal::ide::shell::resolve_config(argv[1])))
      throw std::runtime_error("the written list does not read back as resolved");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexal-access-list-gen: %s\n", e.what());
    return 1;
  }
  const std::string delimiter = "vexal_acl";
  if (text.find(")" + delimiter + "\"") != std::string::npos) {
    std::fprintf(stderr, "vexal-access-list-gen: the list holds the literal's delimiter\n");
    return 1;
  }
  const std::string inc = "R\"" + delimiter + "(" + text + ")" + delimiter + "\"\n";
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << inc;
  out.close();
  if (!out) {
    std::fprintf(stderr, "vexal-access-list-gen: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
