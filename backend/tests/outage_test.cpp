// The database failing under a node, on a PostgreSQL server of each test's own that it stops
// and starts: requests fail fast with 503 and succeed again once it is back; a statement past
// its time limit and a pool with every connection busy fail the same way; a chat stream whose
// database went away ends with an error event and its usage is counted once when the
// database returns; a node killed in the middle of writes leaves nothing half-written.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "backend_fixture.h"
#include "common/tests/free_port.h"
#include "http_util.h"

extern char** environ;

using namespace vexal;
using namespace vexal::backend;
using test::free_port;
using test::parse_sse;
using Clk = std::chrono::steady_clock;

namespace {

// A PostgreSQL server of this test alone (scripts/test-postgres.sh), which it may stop.
class OwnServer {
 public:
  OwnServer() : state_(home_.path() + "/postgres.state") {
    int status = 0;
    std::string out = run("start", &status);
    if (status != 0) throw std::runtime_error("cannot start PostgreSQL: " + out);
    url_ = trim_ascii(out);
  }
  ~OwnServer() { run("stop"); }
  void pause() { ASSERT_EQ(run_status("pause"), 0); }
  void resume() { ASSERT_EQ(run_status("resume"), 0); }
  const std::string& url() const { return url_; }

 private:
  std::string run(const char* cmd, int* status = nullptr) {
    return test::run_command("bash " VEXAL_TEST_POSTGRES_SCRIPT " " + std::string(cmd) + " " + state_ + " 2>&1",
                             status);
  }
  int run_status(const char* cmd) {
    int status = 0;
    run(cmd, &status);
    return status;
  }
  test::TempHome home_;
  std::string state_, url_;
};

template <class F>
bool eventually(F&& f, int seconds = 30) {
  const auto end = Clk::now() + std::chrono::seconds(seconds);
  while (Clk::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int64_t add_account(Store& store) {
  User u;
  u.email = "a@x.test";
  u.password_hash = "h";
  return store.create_user(u)->id;
}

double seconds_since(Clk::time_point t) { return std::chrono::duration<double>(Clk::now() - t).count(); }

TEST(Outage, TheStoreFailsFastWhileTheDatabaseIsDownAndRecoversAfter) {
  OwnServer pg;
  test::TempDatabase db(pg.url());
  auto store = open_store({db.url(), 4, 5000});
  const int64_t id = add_account(*store);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(store->user_by_id(id));  // connections in the pool

  pg.pause();
  EXPECT_FALSE(store->reachable());
  struct Case {
    const char* name;
    std::function<void()> op;
  } cases[] = {
      {"read", [&] { store->user_by_id(id); }},
      {"write", [&] { store->set_plan(id, "pro"); }},
      {"transaction", [&] { store->add_usage("turn", id, 5, 1767225600, 18000, 1766966400); }},
  };
  for (auto& c : cases) {
    auto t0 = Clk::now();
    EXPECT_THROW(c.op(), StoreUnavailable) << c.name;
    EXPECT_LT(seconds_since(t0), 3.0) << c.name << ": a database that is down fails fast";
  }

  pg.resume();
  // The pool's connections died with the server: each is replaced, and the first operations
  // after the return already succeed (past the short pause that follows a failed connect).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(store->set_plan(id, "pro"));
  EXPECT_EQ(store->user_by_id(id)->plan, "pro");
  EXPECT_TRUE(store->add_usage("turn", id, 5, 1767225600, 18000, 1766966400));
  EXPECT_EQ(store->usage(id, "5h").used, 5) << "the failed transaction wrote nothing";
  EXPECT_TRUE(store->reachable());
}

TEST(Outage, ASlotWhoseReleaseFailedWhileTheDatabaseWasDownIsLetGoOfWithTheNextWrite) {
  OwnServer pg;
  test::TempDatabase db(pg.url());
  auto store = open_store({db.url(), 2, 5000});
  const int64_t id = add_account(*store);
  const int64_t now = 1767225600, lease = now + 60;
  ASSERT_TRUE(store->take_stream_slot(id, "s1", "node", 2, now, lease));
  ASSERT_TRUE(store->take_stream_slot(id, "s2", "node", 2, now, lease));
  ASSERT_FALSE(store->take_stream_slot(id, "s3", "node", 2, now, lease)) << "the account's two are open";

  pg.pause();
  EXPECT_THROW(store->release_stream_slot("s1"), StoreUnavailable);
  pg.resume();
  ASSERT_TRUE(eventually([&] { return store->reachable(); }));
  // The node renews its lease all along, so the lease would never free s1's place.
  store->renew_stream_slots("node", lease + 60);
  EXPECT_TRUE(store->take_stream_slot(id, "s3", "node", 2, now, lease + 60)) << "s1 was let go of";
  EXPECT_FALSE(store->take_stream_slot(id, "s4", "node", 2, now, lease + 60))
      << "s2 and s3 are open: s1 is counted down once";
}

TEST(Outage, AStatementPastItsTimeLimitFailsAndTheNodeHoldsNoMoreConnectionsThanItsPool) {
  test::TempDatabase db;
  auto store = open_store({db.url(), 2, 400});
  User u;
  u.email = "lock@x.test";
  u.password_hash = "h";
  const int64_t id = store->create_user(u)->id;

  {
    // Another transaction holds the account's row.
    pg::Connection holder = db.connect();
    holder.begin();
    holder.exec("SELECT 1 FROM users WHERE id=$1 FOR UPDATE", {id});
    auto t0 = Clk::now();
    EXPECT_THROW(store->set_plan(id, "pro"), StoreUnavailable);
    EXPECT_LT(seconds_since(t0), 3.0);
    holder.rollback();
  }
  EXPECT_TRUE(store->set_plan(id, "pro")) << "the connection that timed out serves again";

  // However many threads ask, the node holds at most its pool's connections.
  std::vector<std::thread> readers;
  for (int i = 0; i < 12; ++i)
    readers.emplace_back([&] {
      for (int k = 0; k < 30; ++k) store->user_by_id(id);
    });
  for (auto& t : readers) t.join();
  auto n = db.connect().exec(
      "SELECT count(*) FROM pg_stat_activity WHERE datname=$1 AND application_name='vexal-backend' "
      "AND pid<>pg_backend_pid()",
      {db.name()});
  EXPECT_LE(n.i64(0, 0), 2);
}

TEST(Outage, AnOperationThatFindsEveryConnectionBusyFailsAfterTheTimeLimit) {
  test::TempDatabase db;
  pg::Pool pool(db.url(), 1, 300);
  std::mutex m;
  std::condition_variable cv;
  bool holding = false, release = false;
  std::thread user([&] {
    pool.read([&](pg::Connection&) {
      std::unique_lock lk(m);
      holding = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
      return 0;
    });
  });
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return holding; });
  }
  auto t0 = Clk::now();
  try {
    pool.read([](pg::Connection& c) { return c.exec("SELECT 1").rows(); });
    ADD_FAILURE() << "ran with the pool's one connection in use";
  } catch (const StoreUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("all 1 connections stayed busy for 300 ms"), std::string::npos) << e.what();
  }
  EXPECT_GE(seconds_since(t0), 0.29);
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  user.join();
  EXPECT_EQ(pool.read([](pg::Connection& c) { return c.exec("SELECT 1").rows(); }), 1) << "free again";
}

// A node on a database of its own server, with a slow offline answer to stop the database under.
class StreamOutage : public test::BackendTest {
 protected:
  void configure(Settings& s) override {
    s.db_path = db.url();
    s.data_key_file = home.path() + "/key";
    s.offline_slow_ms = 150;  // 60 chunks: about nine seconds
  }
  OwnServer pg;
  test::TempDatabase db{pg.url()};
};

TEST_F(StreamOutage, AStreamWhoseDatabaseStopsEndsWithAnErrorAndItsUsageIsCountedOnceLater) {
  // What the turns below count, measured first on a second node that answers without pauses.
  Settings quick = settings();
  quick.offline_slow_ms = 0;
  Server measure(quick, clock);
  const int measure_port = measure.start();
  const std::string ref = token_for(add_user("ref@x.test"));
  const std::string ref_sid = new_session(ref);
  ASSERT_EQ(parse_sse(chat(ref, ref_sid, "slow", Json::object(), measure_port).body).back().type, "done");
  ASSERT_EQ(parse_sse(chat(ref, ref_sid, "hi", Json::object(), measure_port).body).back().type, "done");
  const Json two_turns = quota(ref)["fiveHour"]["used"];
  ASSERT_GT(two_turns.get<int64_t>(), 0);
  measure.stop();

  const std::string tok = token_for(add_user("s@x.test"));
  const std::string sid = new_session(tok);

  // The stream starts with the database up; the database stops after its first event.
  std::atomic<bool> first{false};
  std::string raw;
  std::thread stream([&] {
    auto c = client();
    c.set_read_timeout(60, 0);
    httplib::Request req;
    req.method = "POST";
    req.path = "/ide/v1/sessions/" + sid + "/chat";
    req.headers = {{"Authorization", "Bearer " + tok}, {"Origin", "vexal://localhost"}};
    req.set_header("Content-Type", "application/json");
    req.body = R"({"messages":[{"role":"user","content":"slow"}]})";
    req.content_receiver = [&](const char* d, size_t n, uint64_t, uint64_t) {
      raw.append(d, n);
      first = true;
      return true;
    };
    httplib::Response res;
    httplib::Error err;
    c.send(req, res, err);
  });
  ASSERT_TRUE(eventually([&] { return first.load(); }));
  pg.pause();
  stream.join();
  auto events = parse_sse(raw);
  ASSERT_GT(events.size(), 10u);
  EXPECT_EQ(events[events.size() - 2].data.value("text", ""), "Chunk 60 of 60.\n") << "the answer itself was whole";
  EXPECT_EQ(events.back().type, "error");
  EXPECT_EQ(events.back().data["error"], kDatabaseUnavailable);

  auto health = request("GET", "/api/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.json()["database"]["state"], "unavailable");
  auto refused = request("GET", "/ide/v1/quota", "", tok);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json()["error"]["message"], kDatabaseUnavailable);
  auto login = request("POST", "/api/auth/login", Json{{"email", "s@x.test"}, {"password", test::kPassword}}.dump());
  EXPECT_EQ(login.status, 503);
  EXPECT_EQ(login.json()["error"], kDatabaseUnavailable);

  pg.resume();
  ASSERT_TRUE(eventually([&] { return request("GET", "/api/health").status == 200; }));
  auto next = parse_sse(chat(tok, sid, "hi").body);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.back().type, "done") << "the next request succeeds";
  // The stopped turn's usage was kept and is written once the database is back: both turns
  // counted, none lost and none twice.
  EXPECT_TRUE(eventually([&] { return quota(tok)["fiveHour"]["used"] == two_turns; }))
      << quota(tok)["fiveHour"]["used"] << " used, " << two_turns << " expected";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the backlog's next round
  EXPECT_EQ(quota(tok)["fiveHour"]["used"], two_turns);
}

// ---- a node killed during writes ----------------------------------------------------------------

pid_t spawn_node(const std::string& db_url, const std::string& key, int port, const std::string& log) {
  std::vector<std::string> args = {VEXAL_BACKEND_EXE, "serve", "--db",     db_url,
                                   "--data-key-file", key,     "--listen", "127.0.0.1:" + std::to_string(port)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

TEST(NodeKilled, InTheMiddleOfWritesItLeavesNothingHalfWritten) {
  test::TempHome home;
  test::TempDatabase db;
  const std::string key = home.path() + "/key";
  const std::string flags = " --db '" + db.url() + "' --data-key-file " + key;
  int status = 0;
  std::string out = test::run_command("printf 'a long password\\n' | " + std::string(VEXAL_BACKEND_EXE) +
                                          " user add --email k@x.test" + flags + " 2>&1",
                                      &status);
  ASSERT_EQ(status, 0) << out;
  const std::string tok =
      trim_ascii(test::run_command(std::string(VEXAL_BACKEND_EXE) + " token issue --email k@x.test" + flags));

  const int port = free_port();
  pid_t node = spawn_node(db.url(), key, port, home.path() + "/node.log");
  ASSERT_GT(node, 0);
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(20, 0);
  ASSERT_TRUE(eventually([&] {
    auto r = c.Get("/api/health");
    return r && r->status == 200;
  }));
  const httplib::Headers auth{{"Authorization", "Bearer " + tok}};
  std::vector<std::string> sids;
  for (int i = 0; i < 40; ++i) {
    auto r = c.Post("/ide/v1/sessions", auth, "{}", "application/json");
    ASSERT_TRUE(r && r->status == 201);
    sids.push_back(Json::parse(r->body)["session"]["id"]);
  }
  // Each push writes 50 files in one transaction; pushes run on four connections at once.
  std::atomic<int> next{0}, answered{0};
  std::vector<std::thread> pushers;
  for (int t = 0; t < 4; ++t)
    pushers.emplace_back([&] {
      httplib::Client pc("127.0.0.1", port);
      pc.set_read_timeout(20, 0);
      for (int i; (i = next++) < static_cast<int>(sids.size());) {
        Json files = Json::object();
        for (int f = 0; f < 50; ++f)
          files["f" + std::to_string(f)] = std::string(4000, static_cast<char>('a' + f % 26));
        auto r = pc.Post("/ide/v1/sessions/" + sids[static_cast<size_t>(i)] + "/context", auth,
                         Json{{"files", files}}.dump(), "application/json");
        if (r && r->status == 200) ++answered;
      }
    });
  ASSERT_TRUE(eventually([&] { return answered.load() >= 3; }));
  ::kill(node, SIGKILL);
  ::waitpid(node, nullptr, 0);
  for (auto& t : pushers) t.join();

  // Every session holds all of its push or none of it.
  auto counts = db.connect().exec(
      "SELECT s.id, count(f.path) FROM ide_sessions s LEFT JOIN session_files f ON f.session_id=s.id GROUP BY s.id");
  int whole = 0;
  for (int i = 0; i < counts.rows(); ++i) {
    const int64_t n = counts.i64(i, 1);
    EXPECT_TRUE(n == 0 || n == 50) << counts.text(i, 0) << " holds " << n << " files";
    if (n == 50) ++whole;
  }
  EXPECT_GE(whole, answered.load());
  EXPECT_LT(whole, static_cast<int>(sids.size())) << "the node was killed before it wrote everything";

  // A new node on the same database serves at once: no lock or half-made row stands in its way.
  node = spawn_node(db.url(), key, port, home.path() + "/node2.log");
  ASSERT_GT(node, 0);
  ASSERT_TRUE(eventually([&] {
    auto r = c.Get("/api/health");
    return r && r->status == 200;
  }));
  auto r = c.Post("/ide/v1/sessions/" + sids.back() + "/context", auth, R"({"files":{"x":"y"}})", "application/json");
  EXPECT_TRUE(r && r->status == 200);
  ::kill(node, SIGTERM);
  ::waitpid(node, nullptr, 0);
}

}  // namespace
