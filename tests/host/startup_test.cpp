// Start-up: the context build on its own thread and the fatal exits.
#include "lib/app_context.h"
#include "lib/run.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace vexal::ide::generated_fixture {
// Declared by hand here; the tests pass its table to the context build.
shell::PageFileTable page_file_table();
}

namespace {

using vexal::ide::AppContext;
using vexal::ide::AppContextInputs;

struct BadInput {
  const char* name;
  AppContextInputs inputs;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const BadInput& b, std::ostream* os) { *os << b.name; }

// Each entry takes the default inputs and spoils one field: a URL without a scheme, a version with
// two parts, a window label with an unclosed bracket.
std::vector<BadInput> bad_inputs() {
  std::vector<BadInput> v;
  AppContextInputs a;
  a.dev_url = "127.0.0.1:1421";
  v.push_back({"bad_dev_url", a});
  AppContextInputs b;
  b.version = "0.1";
  v.push_back({"bad_version", b});
  AppContextInputs c;
  c.access_list_json =
      R"({"allowed": {"close_window": [{"origin": "local", "windows": ["ma[in"], "webviews": []}]}, "hasAppManifest": true})";
  v.push_back({"bad_window_glob", c});
  return v;
}

class FailingContextBuild : public ::testing::TestWithParam<BadInput> {};

// The pattern is anchored at both ends and allows no line break inside the message, so a second
// line on stderr would fail the test.
TEST_P(FailingContextBuild, ExitsWith101AndOneStderrLine) {
  // The threadsafe style starts the test program anew for the exit check instead of continuing
  // from a bare fork, which suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const AppContextInputs inputs = GetParam().inputs;
  char arg0[] = "vexal-ide";
  char* argv[] = {arg0, nullptr};
  // Nothing after the build may run: no display is needed and none is touched.
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        vexal::ide::run(
            1, argv, vexal::ide::generated_fixture::page_file_table(),
            [inputs](vexal::ide::shell::PageFileTable t) { return vexal::ide::build_app_context(t, inputs); });
      },
      ::testing::ExitedWithCode(101),
      "^\\[vexal-ide\\] the generated application context panicked during its creation: [^\n]+\n$");
}

// The names become part of the test names, which may hold letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Injected, FailingContextBuild, ::testing::ValuesIn(bad_inputs()),
                         [](const auto& info) { return std::string(info.param.name); });

// Both display variables are removed and GDK is held to X11, so opening a display must fail even
// on a desktop.
TEST(Startup, NoDisplayIsAFatalRunError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char arg0[] = "vexal-ide";
  char* argv[] = {arg0, nullptr};
  // The program's log goes to a folder of the test, not the user's.
  vexal::ide::test::TempHome home;
  EXPECT_EXIT(
      {
        // The process that runs this is another run of the test, with a temporary home of its
        // own: it goes when the process exits.
        static std::filesystem::path own;
        own = home.root();
        std::atexit([] {
          // The error code form does not throw, since an exception leaving an exit handler would
          // terminate the process. The handler is needed because std::exit does not destroy local
          // objects such as "home".
          std::error_code ec;
          std::filesystem::remove_all(own, ec);
        });
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("GDK_BACKEND", "x11", 1);
        std::exit(vexal::ide::run(1, argv, vexal::ide::generated_fixture::page_file_table()));
      },
      ::testing::ExitedWithCode(101), "error while running Vexal IDE application: cannot open display");
}

TEST(Startup, ContextBuildsOnItsOwnLargeThread) {
  // Written by the builder on the other thread and read after the call has returned its result.
  size_t stack = 0;
  bool other_thread = false;
  const auto main_id = std::this_thread::get_id();
  AppContext ctx = vexal::ide::build_context_on_thread(vexal::ide::generated_fixture::page_file_table(),
                                                       [&](vexal::ide::shell::PageFileTable t) {
                                                         pthread_attr_t attr;
                                                         // A glibc extension that reports the attributes the
                                                         // running thread really has; the filled object must
                                                         // be destroyed afterwards.
                                                         pthread_getattr_np(pthread_self(), &attr);
                                                         pthread_attr_getstacksize(&attr, &stack);
                                                         pthread_attr_destroy(&attr);
                                                         other_thread = std::this_thread::get_id() != main_id;
                                                         return vexal::ide::build_app_context(t);
                                                       });
  EXPECT_TRUE(other_thread);
  // At least 8 MiB (8,388,608 bytes) and below 9 MiB, which leaves room for rounding by the
  // system.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_LT(stack, 9u * 1024 * 1024);
  EXPECT_EQ(ctx.config.product_name, "Vexal IDE");
}

TEST(AppContext, VersionAndUrlParsing) {
  // Splits into 1, 22, 333, the pre-release "rc.1" and the build part "b5".
  EXPECT_EQ(vexal::ide::parse_semver("1.22.333-rc.1+b5").patch, 333u);
  EXPECT_EQ(vexal::ide::parse_semver("1.22.333-rc.1+b5").pre, "rc.1");
  // In order: a missing part, a leading zero, an empty pre-release, letters for numbers, a fourth
  // part and no text.
  for (const char* bad : {"0.1", "01.1.0", "1.1.1-", "a.b.c", "1.1.1.1", ""})
    EXPECT_THROW(vexal::ide::parse_semver(bad), std::invalid_argument) << bad;
  auto url = vexal::ide::parse_url("http://127.0.0.1:1421/");
  EXPECT_EQ(url.host, "127.0.0.1");
  EXPECT_EQ(url.port, 1421);
  // In order: no scheme, no host, a port above 65535 and a port that is not a number.
  for (const char* bad : {"127.0.0.1:1421", "http://", "http://h:99999/", "http://h:x/"})
    EXPECT_THROW(vexal::ide::parse_url(bad), std::invalid_argument) << bad;
}

}  // namespace
