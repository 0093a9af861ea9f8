// The host's store readers: session.json (strict reader, token and user) and what the
// session list reads from a chat-history file (the newest time, the title, a .project file).
#include "common/json_strict.h"
#include "common/utf8.h"
#include "fuzz_support.h"
#include "lib/chat_history.h"
#include "lib/ide_session.h"

using namespace vexal;
using namespace vexal::ide;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  if (auto s = ide_session::parse_ide_session(input)) {
    auto written = ide_session::serialize_ide_session(*s);
    fuzz::expect(bool(written), "a session that reads also writes");
    auto again = ide_session::parse_ide_session(*written);
    fuzz::expect(again && again->token == s->token && again->user == s->user, "a written session reads back");
  } else {
    fuzz::expect(!s.error.empty(), "a refused session file says why");
  }

  auto parsed = common::json::parse_strict(input);
  if (!parsed) return 0;
  (void)chat_history::latest_created_at(*parsed);
  const std::string title = chat_history::title_from_messages(*parsed);
  fuzz::expect(common::text::is_valid_utf8(title), "a title is text");
  (void)chat_history::project_fields(*parsed);
  const std::string stem = chat_history::sanitize_session_id(input);
  fuzz::expect(!stem.empty() && stem.find_first_of("/.\\") == std::string::npos, "a file stem is one plain name");
  return 0;
}
