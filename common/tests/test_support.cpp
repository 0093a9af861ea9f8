/*
 * Gives tests a throwaway home and small helpers for files and child processes. A static object
 * redirects the environment as the program starts, and TempHome then redirects it again to a new
 * folder for each test and removes that folder afterwards. The environment belongs to the whole
 * process, so tests using it cannot run side by side in threads.
 */
#include "test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vexal::testing_support {
namespace {

// Before any test runs, the environment already points away from the real
// home, so a test that forgets its fixture still cannot touch it.
struct SafeEnvironment {
  SafeEnvironment() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vexal-stores-env-XXXXXX";
    if (char* dir = ::mkdtemp(tmpl)) {
      base = dir;
      ::setenv("HOME", (base + "/home").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
    }
  }
  ~SafeEnvironment() {
    if (!base.empty()) {
      // The overload with an error code is used so that a failed removal does not throw out of a
      // destructor.
      std::error_code ec;
      fs::remove_all(base, ec);
    }
  }
  std::string base;
};
SafeEnvironment safe_environment;

}  // namespace

void TempHome::SetUp() {
  char tmpl[] = "/tmp/vexal-stores-XXXXXX";
  char* dir = ::mkdtemp(tmpl);
  ASSERT_NE(dir, nullptr);
  root = dir;
  home = root / "home";
  data = root / "data";
  config = root / "config";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
}

void TempHome::TearDown() {
  std::error_code ec;
  // Folders made read-only by a test must still go.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows links, so they are left out; otherwise a link to a folder outside the tree
    // would have that folder's mode changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(root, ec);
}

// A missing file and an empty one both give "", so a test that cares about the difference must
// check existence itself.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// lstat describes a link itself, not its target. 0 stands for a failed lookup.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit skips the static destructors, so the child does not delete the temporary folder that the
  // parent still uses.
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  // Death by a signal is told apart from an exit the way a shell does it: signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vexal::testing_support
