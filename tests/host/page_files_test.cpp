// The embedded page-file table and its serving, over a small fixture page
// folder compiled in by the same generator as the real page.
#include "lib/app_context.h"
#include "page_html.h"
#include "shell/csp.h"
#include "shell/serving.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

namespace vexal::ide::generated_fixture {
// Reads the compiled-in table and compares it with the fixture's source files, then sends request
// targets through the serving code. A request is resolved to an entry and its stream decoded; an
// HTML page also gets a nonce in its style elements and a policy made of the base text, script
// hashes and that nonce. A counter supplies the nonces, so the tests can name the expected values.
// Damaged tables are built from copies of the entries, which leaves the shared fixture as it is.
shell::PageFileTable page_file_table();
}

namespace {

using vexal::ide::shell::find_page_file;
using vexal::ide::shell::PageFileEntry;
using vexal::ide::shell::PageFileTable;
using vexal::ide::shell::serve_page_request;

const PageFileTable& fixture() {
  static const PageFileTable table = vexal::ide::generated_fixture::page_file_table();
  return table;
}

// Binary mode keeps the bytes as they are. A file that can't be opened gives an empty string, so a
// comparison with real content fails.
std::string source_file(const std::string& rel) {
  std::ifstream in(std::string(VEXAL_FIXTURE_PAGE_DIR) + "/" + rel, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

vexal::ide::shell::NonceSource counter(std::uint64_t start = 1000) {
  auto n = std::make_shared<std::uint64_t>(start);
  // The count sits behind a shared_ptr, so copies of the source go on with one sequence and do not
  // each start again.
  return [n] { return (*n)++; };
}

const std::string kPolicy = vexal::ide::content_security_policy();

TEST(PageFileTable, HoldsEveryFixtureFileSortedByPath) {
  std::vector<std::string> paths;
  for (const auto& e : vexal::ide::shell::page_file_entries(fixture())) paths.emplace_back(e.path);
  // The order is by byte value: '4' comes before '_', and '_' before the small letters.
  std::vector<std::string> expected{"/404.html",  "/_next/static/chunks/main.js", "/a b.css", "/index.html",
                                    "/index.txt", "/media/inter-latin.woff2"};
  EXPECT_EQ(paths, expected);
}

TEST(PageFileTable, StreamsDeclareA22BitWindow) {
  for (const auto& e : vexal::ide::shell::page_file_entries(fixture())) {
    // Has to come first, as the next check reads the first byte.
    ASSERT_FALSE(e.data.empty()) << e.path;
    // WBITS 22 is encoded in the first bits of the stream header as 0b0111 after the leading 1.
    EXPECT_EQ(e.data[0] & 0x0f, 0x0b) << e.path;
  }
}

TEST(PageFileTable, DecodesFontByteForByte) {
  auto font = find_page_file(fixture(), "/media/inter-latin.woff2");
  ASSERT_TRUE(font.has_value());
  EXPECT_EQ(font->substr(0, 4), "wOF2");
  EXPECT_EQ(*font, source_file("media/inter-latin.woff2"));
}

// The hash of the script file applies to the whole table and comes first; the page's inline
// scripts follow in document order.
TEST(PageFileTable, ScriptHashesGlobalThenPage) {
  auto main_js = source_file("_next/static/chunks/main.js");
  auto index = vexal::ide::shell::page_script_hashes(fixture(), "/index.html");
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index[0], vexal::tools::sha256_source(main_js));
  EXPECT_EQ(index[1], vexal::tools::sha256_source("window.__inlineOne = 1;"));
  EXPECT_EQ(index[2], vexal::tools::sha256_source("window.__inlineTwo = (window.__inlineOne || 0) + 1;"));
  // A path with no inline scripts still gets the one global hash.
  EXPECT_EQ(vexal::ide::shell::page_script_hashes(fixture(), "/a b.css").size(), 1u);
}

TEST(PageHtml, HashesInlineScriptsOnlyAndMarksStyles) {
  // Tag names match in any case, and a script with a src, one inside a comment and the longer tag
  // name "scripts" are all passed over. A hash covers just the text between the tags. Styles get a
  // nonce placeholder as their first attribute; scripts get none, because they are let in by hash.
  auto page = vexal::tools::html_page(
      "<html><head><SCRIPT src='/x.js'></SCRIPT><script type=\"module\">a()</script>"
      "<!-- <script>commented()</script> --><style media=\"all\">p{}</style></head>"
      "<body><script>b()</script><scripts>not a script</scripts></body></html>");
  ASSERT_EQ(page.inline_script_hashes.size(), 2u);
  EXPECT_EQ(page.inline_script_hashes[0], vexal::tools::sha256_source("a()"));
  EXPECT_EQ(page.inline_script_hashes[1], vexal::tools::sha256_source("b()"));
  EXPECT_NE(page.text.find("<style nonce=\"__VEXAL_STYLE_NONCE__\" media=\"all\">p{}</style>"), std::string::npos);
  EXPECT_EQ(page.text.find("script nonce"), std::string::npos);
}

TEST(PageHtml, HashSourceForm) {
  // SHA-256 of "" in the policy's hash-source form.
  EXPECT_EQ(vexal::tools::sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // Two quotes, the 7 characters of "sha256-" and 44 of base64 for 32 bytes make 53.
  EXPECT_EQ(vexal::tools::sha256_source("").size(), 53u);
}

struct ServeCase {
  const char* target;
  const char* served_path;  // nullptr: not found
  const char* content_type;
  bool has_policy;
};

// GoogleTest finds this by its name and argument type and uses it to print the parameter; without
// it a failing case would be shown as raw bytes.
void PrintTo(const ServeCase& c, std::ostream* os) { *os << '"' << c.target << '"'; }

class Serving : public ::testing::TestWithParam<ServeCase> {};

TEST_P(Serving, LookupOrderTypeAndPolicy) {
  const ServeCase& c = GetParam();
  // Each case gets a new counter, so no case depends on how many nonces another drew.
  auto page = serve_page_request(fixture(), kPolicy, c.target, counter());
  if (!c.served_path) {
    EXPECT_FALSE(page.has_value());
    return;
  }
  ASSERT_TRUE(page.has_value()) << c.target;
  EXPECT_EQ(page->path, c.served_path) << c.target;
  EXPECT_EQ(page->content_type, c.content_type) << c.target;
  EXPECT_EQ(page->content_security_policy.has_value(), c.has_policy) << c.target;
  auto expected = find_page_file(fixture(), c.served_path);
  ASSERT_TRUE(expected);
  // In these two pages the nonce has replaced the placeholder, so their bodies differ from the
  // stored text. The other files must arrive unchanged.
  if (std::string(c.served_path) != "/404.html" && std::string(c.served_path) != "/index.html") {
    EXPECT_EQ(page->body, *expected);
  }
}

// Query, fragment and a trailing slash are dropped, percent escapes are decoded, and ".html" may
// be added, as "/404" shows. Case counts: "/A%20B.css" does not find "/a b.css". A target without
// a match, even a lone "%", gets index.html with its policy, so a missing script is answered with
// HTML and not with an error.
INSTANTIATE_TEST_SUITE_P(
    Table, Serving,
    ::testing::Values(ServeCase{"/", "/index.html", "text/html", true}, ServeCase{"", "/index.html", "text/html", true},
                      ServeCase{"/index", "/index.html", "text/html", true},
                      ServeCase{"/index.html/", "/index.html", "text/html", true},
                      ServeCase{"/index.html?x=1#top", "/index.html", "text/html", true},
                      ServeCase{"/_next/static/chunks/missing-123.js", "/index.html", "text/html", true},
                      ServeCase{"/index.txt?_rsc=1", "/index.txt", "text/plain", false},
                      ServeCase{"/a%20b.css", "/a b.css", "text/css", false},
                      ServeCase{"/A%20B.css", "/index.html", "text/html", true},
                      ServeCase{"/INDEX.TXT", "/index.html", "text/html", true},
                      ServeCase{"/_next/static/chunks/main.js", "/_next/static/chunks/main.js", "text/javascript",
                                false},
                      ServeCase{"/media/inter-latin.woff2", "/media/inter-latin.woff2", "application/font-woff", false},
                      ServeCase{"/404", "/404.html", "text/html", true},
                      ServeCase{"/%", "/index.html", "text/html", true}));

TEST(ServingPolicy, IndexGetsGlobalThenPageHashesAndNoStyleNonce) {
  auto page = serve_page_request(fixture(), kPolicy, "/", counter(7));
  ASSERT_TRUE(page && page->content_security_policy);
  auto csp = vexal::ide::shell::parse_csp(*page->content_security_policy);
  auto hashes = vexal::ide::shell::page_script_hashes(fixture(), "/index.html");
  auto base = vexal::ide::shell::parse_csp(kPolicy);
  // Walks the served and the base policy side by side: directives keep their order, and additions
  // come after a directive's own sources.
  for (size_t i = 0; i < csp.size(); ++i) {
    ASSERT_EQ(csp[i].name, base[i].name);
    if (csp[i].name == "script-src") {
      ASSERT_EQ(csp[i].sources.size(), base[i].sources.size() + hashes.size());
      // The base script-src has four sources, so the three hashes are expected at indexes 4, 5 and
      // 6.
      for (size_t k = 0; k < hashes.size(); ++k) EXPECT_EQ(csp[i].sources[base[i].sources.size() + k], hashes[k]);
    } else if (csp[i].name == "style-src") {
      // index.html's one inline style carries a nonce of its own.
      ASSERT_EQ(csp[i].sources.size(), base[i].sources.size() + 1);
      // The counter starts at 7 and the style's nonce is its first draw. The same number must
      // stand in the body, or the browser would not match the style to the policy.
      EXPECT_EQ(csp[i].sources.back(), "'nonce-7'");
    } else {
      EXPECT_EQ(csp[i].sources, base[i].sources);
    }
  }
  EXPECT_NE(page->body.find("<style nonce=\"7\">"), std::string::npos);
}

TEST(ServingPolicy, EachRequestDrawsFreshNoncesMatchingItsStyleElement) {
  std::vector<std::string> seen;
  // One source serves both turns. A new counter(41) in each turn would hand out the same numbers
  // again, and the last check would fail.
  auto rng = counter(41);
  for (int i = 0; i < 2; ++i) {
    auto page = serve_page_request(fixture(), kPolicy, "/404.html", rng);
    ASSERT_TRUE(page && page->content_security_policy);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page->body, m, std::regex("<style nonce=\"([0-9]+)\">")));
    const std::string nonce = m[1];
    EXPECT_NE(page->content_security_policy->find("style-src 'self' 'unsafe-inline' https: 'nonce-" + nonce + "'"),
              std::string::npos);
    // No placeholder may be left over: its text is the same for each request and matches no nonce
    // in the policy.
    EXPECT_EQ(page->body.find("__VEXAL_STYLE_NONCE__"), std::string::npos);
    seen.push_back(nonce);
  }
  EXPECT_NE(seen[0], seen[1]);
}

TEST(ServingPolicy, CorruptStreamCountsAsMissing) {
  const PageFileTable& good = fixture();
  // Entries are changed in this copy only. The altered bytes are kept in vectors outside the
  // loops, so that they last as long as the table that uses them.
  std::vector<PageFileEntry> files(good.files.begin(), good.files.end());
  std::vector<std::uint8_t> garbage;
  for (auto& e : files) {
    if (e.path == "/index.txt") {
      garbage.assign(e.data.begin(), e.data.end());
      // XOR with a value other than zero changes every byte and keeps the length, so only the
      // content is wrong.
      for (auto& b : garbage) b ^= 0x5a;
      e.data = garbage;
    }
  }
  std::vector<std::uint8_t> truncated;
  for (auto& e : files) {
    if (e.path == "/a b.css") {
      // Half of the stream, rounded down: the decoder runs out of input before the end.
      truncated.assign(e.data.begin(), e.data.begin() + static_cast<long>(e.data.size() / 2));
      e.data = truncated;
    }
  }
  // A whole stream with bytes after it, and streams whose recorded size is off by one.
  std::vector<std::uint8_t> trailing;
  for (auto& e : files) {
    if (e.path == "/404.html") {
      trailing.assign(e.data.begin(), e.data.end());
      // The stream itself is intact here, so only a check for leftover input can refuse it. The
      // byte is added before the entry takes the vector, as push_back may move its storage.
      trailing.push_back(0);
      e.data = trailing;
    }
    // The size is wrong by one in each direction: a file of 100 bytes would be recorded as 101
    // here and as 99 in the next case. The decoded length must equal the record exactly.
    if (e.path == "/_next/static/chunks/main.js") e.size += 1;
    if (e.path == "/media/inter-latin.woff2") e.size -= 1;
  }
  PageFileTable broken{files, good.global_hashes, good.pages};
  for (const char* path :
       {"/index.txt", "/a b.css", "/404.html", "/_next/static/chunks/main.js", "/media/inter-latin.woff2"})
    EXPECT_FALSE(find_page_file(broken, path)) << path;
  // An entry that can't be decoded is treated like an absent one, so the request falls back to
  // index.html, which was left intact above.
  auto page = serve_page_request(broken, kPolicy, "/index.txt", counter());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->path, "/index.html");
  page = serve_page_request(broken, kPolicy, "/a%20b.css", counter());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->path, "/index.html");
}

TEST(ServingPolicy, NothingAnswersWhenEvenIndexIsMissing) {
  const PageFileTable& good = fixture();
  std::vector<PageFileEntry> files;
  for (const auto& e : good.files)
    if (e.path != "/index.html") files.push_back(e);
  PageFileTable table{files, good.global_hashes, good.pages};
  // An unknown path normally ends at index.html; without that entry there is no answer at all,
  // while files that do exist are still served.
  EXPECT_FALSE(serve_page_request(table, kPolicy, "/nothing", counter()));
  EXPECT_TRUE(serve_page_request(table, kPolicy, "/index.txt", counter()));
}

TEST(ContentSecurityPolicy, GoldenText) {
  // VEXAL_BACKEND_ORIGIN is a string literal set by the build and joined in here, so the expected
  // text follows the build's setting.
  EXPECT_EQ(kPolicy,
            "default-src 'self' vexal: asset:; base-uri 'self'; object-src 'none'; frame-ancestors 'none'; "
            "script-src 'self' 'unsafe-inline' 'unsafe-eval' vexal:; style-src 'self' 'unsafe-inline' https:; "
            "img-src 'self' data: blob: https: vexal: asset:; font-src 'self' data: https: vexal: asset:; "
            "connect-src 'self' http://127.0.0.1:1421 http://localhost:1421 http://127.0.0.1:3199 " VEXAL_BACKEND_ORIGIN
            " https://api.vexal.dev https://vexal.dev https://*.vercel.app https://*.vexal.dev "
            "https: wss:; worker-src 'self' blob:");
  // Parsing and formatting again must give the same text, so the order of directives and sources
  // is kept.
  EXPECT_EQ(vexal::ide::shell::format_csp(vexal::ide::shell::parse_csp(kPolicy)), kPolicy);
}

TEST(ContentSecurityPolicy, ExtendAddsMissingDirectiveWithSelf) {
  auto csp = vexal::ide::shell::parse_csp("default-src 'none'");
  // A new directive replaces default-src for its kind of content, so it starts with 'self';
  // otherwise the page's own style files would be shut out by the nonce alone.
  vexal::ide::shell::extend_csp(csp, "style-src", {"5"}, {});
  // With nothing to add, no directive is made: an added script-src 'self' would loosen the 'none'
  // that scripts inherit from default-src.
  vexal::ide::shell::extend_csp(csp, "script-src", {}, {});
  EXPECT_EQ(vexal::ide::shell::format_csp(csp), "default-src 'none'; style-src 'self' 'nonce-5'");
}

}  // namespace
