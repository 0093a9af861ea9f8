/*
 * Turns a command line into either the running service or one command that works on the database
 * directly. The first word picks the branch: serving (also for no arguments or a leading flag),
 * copying a database, or an account command. Account commands first split their own flags from the
 * settings flags, then open the store and the key through Offline, and only then look at which
 * command was asked for. Problems arrive as exceptions or as failed results, and both end as one
 * message on the error stream with exit code 2.
 */
#include "cli.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "accounts.h"
#include "config.h"
#include "db_copy.h"
#include "server.h"

namespace vexal::backend {
namespace {

const char* kUsage =
    "Usage:\n"
    "  vexal-backend [serve] [OPTIONS]              run the service (see `vexal-backend serve --help`)\n"
    "  vexal-backend user add --email E [--name N] [--plan P]\n"
    "                                             make an account; the password is read from standard input\n"
    "  vexal-backend user ensure-first --email E [--plan P]\n"
    "                                             when no account exists yet, make one with a random password\n"
    "                                             and print it once; otherwise print nothing\n"
    "  vexal-backend user set-password --email E  new password from standard input\n"
    "                                             (at a terminal: typed twice, not shown);\n"
    "                                             the account's sign-ins end\n"
    "  vexal-backend user set-plan --email E --plan free|pro|team|admin|enterprise\n"
    "  vexal-backend user totp-enable --email E   turn on two-factor sign-in; prints the secret and backup codes once\n"
    "  vexal-backend user totp-disable --email E\n"
    "                                             (either ends the account's sign-ins)\n"
    "  vexal-backend token issue --email E        print a new bearer token for the account\n"
    "  vexal-backend db copy --from FILE --to URL copy an SQLite database into an empty PostgreSQL one\n"
    "The account commands take --db and --data-key-file like `serve` (or VEXAL_BACKEND_DB, ...);\n"
    "--db is an SQLite file or a postgres:// URL.\n";

struct Parsed {
  std::string email, name, plan;
  // Tells a missing --plan from an empty one: only when the flag is missing do the commands that
  // make accounts fall back to "free".
  bool has_plan = false;
  std::vector<std::string> rest;  // settings flags
};

// Keeps the e-mail, name and plan and passes everything else on in its order, so `--email a --db
// f` gives email "a" and rest {"--db", "f"}. Nothing unknown is refused here; that is left to
// parse_settings. When a flag is repeated, the last one wins.
Parsed take_account_flags(const std::vector<std::string>& args, size_t from) {
  Parsed p;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes both spellings: "--plan=pro" is cut after its 7th character, while "--plan pro" moves
    // `i` on so the loop does not see "pro" again. A flag at the very end without "=" throws.
    auto value = [&](const char* name) -> std::string {
      std::string pre = std::string("--") + name;
      if (a.rfind(pre + "=", 0) == 0) return a.substr(pre.size() + 1);
      if (i + 1 >= args.size()) throw std::invalid_argument(pre + " needs a value");
      return args[++i];
    };
    // The name must end there or be followed by "=", so "--emails" is not taken for "--email".
    auto is = [&](const char* name) {
      std::string pre = std::string("--") + name;
      return a == pre || a.rfind(pre + "=", 0) == 0;
    };
    if (is("email"))
      p.email = value("email");
    else if (is("name"))
      p.name = value("name");
    else if (is("plan")) {
      p.plan = value("plan");
      p.has_plan = true;
    } else
      p.rest.push_back(a);
  }
  return p;
}

// Drops one trailing carriage return, so a password piped from a file with CRLF line ends matches
// the same one typed by hand. End of input gives an empty string, not an error.
std::string read_line(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A line typed at the terminal without showing it. The prompt comes once echo
// is off, so nothing typed after it is shown or thrown away.
std::string read_hidden(const char* prompt, std::ostream& err) {
  termios before{};
  // Fails when standard input is no terminal; the line is then read with no settings touched.
  const bool tty = ::tcgetattr(STDIN_FILENO, &before) == 0;
  if (tty) {
    termios quiet = before;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Still echoes the Enter key while ECHO is off, so the next prompt starts on a line of its
    // own.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  err << prompt << std::flush;
  std::string line = read_line(std::cin);
  // Puts back the settings saved above; without it the user's shell could be left without echo
  // after the command.
  if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &before);
  return line;
}

// The new password: one line of standard input, or at a terminal typed twice
// without being shown.
std::string read_password(std::istream& in, std::ostream& err) {
  // read_hidden reads std::cin itself, so it may be used only when `in` is that very stream;
  // another stream or a pipe gives its one line with no prompt and no repeat.
  if (&in != &std::cin || !::isatty(STDIN_FILENO)) return read_line(in);
  std::string first = read_hidden("New password: ", err);
  std::string again = read_hidden("Repeat it: ", err);
  if (first != again) throw std::invalid_argument("the two passwords differ; nothing was changed");
  return first;
}

struct Offline {
  explicit Offline(const Settings& s)
      : store(open_store(store_options(s))),
        accounts(*store, clock, s.fast_password_hash ? PasswordCost::minimum() : PasswordCost::interactive(),
                 load_or_create_key(s.data_key_file, 32)) {}
  // The order of these members matters: accounts holds references to the clock and the store, so
  // it must be built after them and destroyed before them.
  SystemClock clock;
  std::unique_ptr<Store> store;
  Accounts accounts;
  // Looks the account up by its normalized e-mail and throws when there is none, so a command that
  // calls this first stops before it changes anything.
  User user(const std::string& email) {
    if (email.empty()) throw std::invalid_argument("--email is required");
    auto u = store->user_by_email(Accounts::normalize_email(email));
    if (!u) throw std::invalid_argument("no account uses " + email);
    return *u;
  }
};

// `db copy --from FILE --to URL` (the target may also come from VEXAL_BACKEND_DB, which keeps a
// password out of the process list).
int db_command(const std::string& cmd, const std::vector<std::string>& args, std::ostream& out) {
  if (cmd != "copy") throw std::invalid_argument("unknown command: db " + cmd + "\n" + kUsage);
  std::string from, to;
  for (size_t i = 0; i < args.size(); ++i) {
    // Captures `i` by reference, so taking a value from the next argument also makes the loop skip
    // it. "--from=a.db" is cut after 7 characters and gives "a.db".
    auto value = [&](const std::string& name) {
      if (args[i].rfind(name + "=", 0) == 0) return args[i].substr(name.size() + 1);
      if (i + 1 >= args.size()) throw std::invalid_argument(name + " needs a value");
      return args[++i];
    };
    if (args[i] == "--from" || args[i].rfind("--from=", 0) == 0)
      from = value("--from");
    else if (args[i] == "--to" || args[i].rfind("--to=", 0) == 0)
      to = value("--to");
    else
      throw std::invalid_argument("unexpected argument: " + args[i]);
  }
  // The environment is asked only when --to is missing, and a value that is not a PostgreSQL URL
  // is ignored, which then ends in the error below.
  if (to.empty())
    if (const char* e = std::getenv("VEXAL_BACKEND_DB"); e && is_postgres_url(e)) to = e;
  if (from.empty() || to.empty()) throw std::invalid_argument("db copy needs --from FILE and --to URL");
  StoreOptions target;
  target.location = to;
  // Flushed so the line is seen before the copy starts, however long that takes.
  out << "copying " << from << " to " << describe_location(to) << "\n" << std::flush;
  copy_sqlite_to_postgres(from, target, out);
  out << "done: start the nodes with --db " << describe_location(to) << " and, on every node, a copy of the data "
      << "key file of " << from << " (by default " << from << ".key)\n";
  return 0;
}

int serve(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Looked for before any parsing, so help is shown even beside settings that would be refused.
  for (auto& a : args)
    if (a == "--help" || a == "-h") {
      out << settings_help();
      return 0;
    }
  Settings s = parse_settings(args);
  check_serve_settings(s);
  // Signals are taken by sigwait below; every thread started from here inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before the Server is made: a thread with these signals unblocked could receive one,
  // and its default action would end the process without server.stop().
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  SystemClock clock;
  Server server(s, clock);
  int port = server.start();
  // One write: the request log's lines come from other threads meanwhile.
  err << ("[vexal-backend] listening on " + s.listen_host + ":" + std::to_string(port) + " (database " +
          describe_location(s.db_path) + ", " +
          (s.upstream_url.empty() ? "offline model" : "model provider " + s.upstream_url) + ")" +
          (s.dev_identity_provider ? ", development identity provider at /dev/oauth/authorize" : "") + "\n")
      << std::flush;
  int sig = 0;
  // The main thread sleeps here until SIGINT or SIGTERM. The signal is taken as a plain return
  // value, so the stop below runs as ordinary code, free of the limits of a signal handler.
  sigwait(&set, &sig);
  err << "[vexal-backend] stopping\n";
  server.stop();
  return 0;
}

// A command that could not be done: what went wrong, and the exit code of a usage error.
int failed(std::ostream& err, const std::string& what) {
  err << "vexal-backend: " << what << "\n";
  return 2;
}

}  // namespace

// Results go to `out`, prompts and errors to `err`, so a command's output can be piped or captured
// without them.
int run_cli(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  // The database, its WAL files and the key file are for this user only.
  ::umask(077);
  try {
    if (args.empty() || args[0] == "serve")
      return serve(args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end()), out, err);
    // A leading flag means serve, with the whole list kept: `--db f` is the same as `serve --db
    // f`. "--help" is left out so that it shows the general usage below rather than the settings
    // help.
    if (args[0].rfind("--", 0) == 0 && args[0] != "--help") return serve(args, out, err);
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
      out << kUsage;
      return 0;
    }
    // From here on args[1] exists and args.begin() + 2 is a valid position.
    if (args.size() < 2) throw std::invalid_argument("missing sub-command\n" + std::string(kUsage));
    const std::string& group = args[0];
    const std::string& cmd = args[1];
    // Branches off before the account flags are read, as --from and --to would be passed on as
    // settings, and before Offline opens the configured database.
    if (group == "db") return db_command(cmd, std::vector<std::string>(args.begin() + 2, args.end()), out);
    Parsed p = take_account_flags(args, 2);
    Settings s = parse_settings(p.rest);
    Offline o(s);
    if (group == "user" && cmd == "add") {
      std::string pw = read_password(in, err);
      auto u = o.accounts.create_user(p.email, p.name, p.has_plan ? p.plan : "free", pw);
      if (!u) return failed(err, u.error);
      out << "created account " << u->email << " (plan " << u->plan << ")\n";
      return 0;
    }
    if (group == "user" && cmd == "ensure-first") {
      // Any account at all counts, not just one with this e-mail; a repeated run is then a silent
      // success.
      if (o.store->count_users() > 0) return 0;
      // 15 bytes are 120 bits and make exactly 20 base64url characters, with no padding.
      std::string pw = base64url(random_bytes(15));
      auto u = o.accounts.create_user(p.email, p.name, p.has_plan ? p.plan : "free", pw);
      if (!u) return failed(err, u.error);
      // Printed only once the account exists; this is the only place the random password is shown.
      out << "email: " << u->email << "\npassword: " << pw << "\n";
      return 0;
    }
    if (group == "user" && cmd == "set-password") {
      // Looked up first, so an unknown e-mail fails before a password is asked for.
      User u = o.user(p.email);
      if (auto set = o.accounts.set_password(u.id, read_password(in, err)); !set) return failed(err, set.error);
      out << "password changed for " << u.email << "; its sign-ins have ended\n";
      return 0;
    }
    if (group == "user" && cmd == "set-plan") {
      User u = o.user(p.email);
      // Checked here because the plan is written straight to the store, not through Accounts.
      if (!Accounts::valid_plan(p.plan))
        throw std::invalid_argument("--plan must be one of free, pro, team, admin, enterprise");
      o.store->set_plan(u.id, p.plan);
      out << u.email << " is now on plan " << p.plan << "\n";
      return 0;
    }
    if (group == "user" && cmd == "totp-enable") {
      User u = o.user(p.email);
      TotpSetup t = o.accounts.enable_totp(u.id, u.email);
      out << "secret: " << t.secret_base32 << "\nuri: " << t.uri << "\nbackup codes:";
      for (auto& c : t.backup_codes) out << " " << c;
      out << "\n";
      return 0;
    }
    if (group == "user" && cmd == "totp-disable") {
      User u = o.user(p.email);
      // No bearer to keep is passed, as the command line has no sign-in of its own.
      o.accounts.disable_totp(u.id);
      out << "two-factor sign-in is off for " << u.email << "; its sign-ins have ended\n";
      return 0;
    }
    if (group == "token" && cmd == "issue") {
      User u = o.user(p.email);
      // Prints the token and a newline only, so a script can capture it as it is.
      out << o.accounts.issue_token(u.id) << "\n";
      return 0;
    }
    throw std::invalid_argument("unknown command: " + group + " " + cmd + "\n" + kUsage);
  } catch (const std::exception& e) {
    // Catches what the parsing, the opening of the store and the commands throw, so a bad flag and
    // a failed database give the same exit code.
    return failed(err, e.what());
  }
}

}  // namespace vexal::backend
