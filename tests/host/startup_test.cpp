// Start-up: the context build on its own thread and the fatal exits.
#include "lib/app_context.h"
#include "lib/run.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <cstdlib>

namespace vexal::generated_fixture {
shell::PageFileTable page_file_table();
}

namespace {

using vexal::AppContext;
using vexal::AppContextInputs;

struct BadInput {
  const char* name;
  AppContextInputs inputs;
};

void PrintTo(const BadInput& b, std::ostream* os) { *os << b.name; }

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

TEST_P(FailingContextBuild, ExitsWith101AndOneStderrLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const AppContextInputs inputs = GetParam().inputs;
  char arg0[] = "vexal-ide";
  char* argv[] = {arg0, nullptr};
  // Nothing after the build may run: no display is needed and none is touched.
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        vexal::run(1, argv, vexal::generated_fixture::page_file_table(),
                   [inputs](vexal::shell::PageFileTable t) { return vexal::build_app_context(t, inputs); });
      },
      ::testing::ExitedWithCode(101),
      "^\\[vexal-ide\\] the generated application context panicked during its creation: [^\n]+\n$");
}

INSTANTIATE_TEST_SUITE_P(Injected, FailingContextBuild, ::testing::ValuesIn(bad_inputs()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, NoDisplayIsAFatalRunError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char arg0[] = "vexal-ide";
  char* argv[] = {arg0, nullptr};
  // The program's log goes to a folder of the test, not the user's.
  char state[] = "/tmp/vexal-startup-test-XXXXXX";
  ASSERT_NE(mkdtemp(state), nullptr);
  setenv("XDG_STATE_HOME", state, 1);
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("GDK_BACKEND", "x11", 1);
        std::exit(vexal::run(1, argv, vexal::generated_fixture::page_file_table()));
      },
      ::testing::ExitedWithCode(101), "error while running Vexal IDE application: cannot open display");
  unsetenv("XDG_STATE_HOME");
  std::error_code ec;
  std::filesystem::remove_all(state, ec);
}

TEST(Startup, ContextBuildsOnItsOwnLargeThread) {
  size_t stack = 0;
  bool other_thread = false;
  const auto main_id = std::this_thread::get_id();
  AppContext ctx =
      vexal::build_context_on_thread(vexal::generated_fixture::page_file_table(), [&](vexal::shell::PageFileTable t) {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        other_thread = std::this_thread::get_id() != main_id;
        return vexal::build_app_context(t);
      });
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_LT(stack, 9u * 1024 * 1024);
  EXPECT_EQ(ctx.config.product_name, "Vexal IDE");
}

TEST(AppContext, MainWindowAndIdentity) {
  AppContext ctx = vexal::build_app_context(vexal::generated_fixture::page_file_table());
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "/");
  EXPECT_EQ(w.title, "Vexal IDE");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(w.min_width, 1000);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.resizable && w.visible && w.focus);
  EXPECT_EQ(ctx.config.identifier, "com.vexal.ide");
  EXPECT_EQ(ctx.package.version.major, 0u);
  EXPECT_EQ(ctx.package.version.minor, 1u);
  EXPECT_EQ(ctx.package.version.patch, 0u);
  EXPECT_EQ(ctx.config.plugins.dump(), R"({"deep-link":{"desktop":{"schemes":["vexalide"]}}})");
  EXPECT_EQ(ctx.config.bundle.external_bin, std::vector<std::string>{"binaries/vexal-mcp-bridge"});
}

TEST(AppContext, DefaultIconIsA32PixelRoundedBlueSquare) {
  AppContext ctx = vexal::build_app_context(vexal::generated_fixture::page_file_table());
  ASSERT_EQ(ctx.default_icon.width, 32);
  ASSERT_EQ(ctx.default_icon.height, 32);
  ASSERT_EQ(ctx.default_icon.rgba.size(), 4096u);
  auto px = [&](int x, int y) {
    return &ctx.default_icon.rgba[(static_cast<size_t>(y) * 32 + static_cast<size_t>(x)) * 4];
  };
  EXPECT_EQ(px(0, 0)[3], 0);  // corners transparent
  EXPECT_EQ(px(31, 31)[3], 0);
  const std::uint8_t* edge = px(16, 1);  // blue, opaque, away from the mark
  EXPECT_EQ(edge[0], 37);
  EXPECT_EQ(edge[1], 99);
  EXPECT_EQ(edge[2], 235);
  EXPECT_EQ(edge[3], 255);
}

TEST(AppContext, VersionAndUrlParsing) {
  EXPECT_EQ(vexal::parse_semver("1.22.333-rc.1+b5").patch, 333u);
  EXPECT_EQ(vexal::parse_semver("1.22.333-rc.1+b5").pre, "rc.1");
  for (const char* bad : {"0.1", "01.1.0", "1.1.1-", "a.b.c", "1.1.1.1", ""})
    EXPECT_THROW(vexal::parse_semver(bad), std::invalid_argument) << bad;
  auto url = vexal::parse_url("http://127.0.0.1:1421/");
  EXPECT_EQ(url.host, "127.0.0.1");
  EXPECT_EQ(url.port, 1421);
  for (const char* bad : {"127.0.0.1:1421", "http://", "http://h:99999/", "http://h:x/"})
    EXPECT_THROW(vexal::parse_url(bad), std::invalid_argument) << bad;
}

}  // namespace
