// The access list compiled into the program, generated from config/ at build
// time; kept apart from access.cpp so the generator itself can link the reader.
#include "shell/access.h"

namespace vexal::ide::shell {

std::string_view builtin_access_list_json() {
  static const char text[] =
#include "access_list_json.inc"
      ;
  return text;
}

}  // namespace vexal::ide::shell
