// The references of bench/stores/run.mjs, measured beside the page's saves and
// loads: the least any store can do with the same bytes. For a stored file:
//   save: a new file beside it, write, fsync, close, rename over another name
//   read: open, read whole, close
// Prints {"save":[ms…],"read":[ms…]}, one figure per operation.
//   vexal-bench-store-floor <stored-file> <operations>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

bool read_all(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return true;
}

bool save(const std::string& tmp, const std::string& target, const std::string& bytes) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return false;
  ::close(fd);
  return ::rename(tmp.c_str(), target.c_str()) == 0;
}

void print_list(const char* name, const std::vector<double>& xs) {
  std::printf("\"%s\":[", name);
  for (std::size_t i = 0; i < xs.size(); ++i) std::printf("%s%.4f", i ? "," : "", xs[i]);
  std::printf("]");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <stored-file> <operations>\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  const int n = std::atoi(argv[2]);
  std::string bytes;
  if (!read_all(file, bytes)) {
    std::perror(file.c_str());
    return 1;
  }
  const std::string dir = file.substr(0, file.rfind('/') + 1);
  const std::string tmp = dir + ".floor.json.tmp", target = dir + "floor.reference";
  std::vector<double> saves, reads;
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    if (!save(tmp, target, bytes)) {
      std::perror("save");
      return 1;
    }
    saves.push_back(ms_since(t));
  }
  std::string back;
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    if (!read_all(file, back) || back.size() != bytes.size()) return 1;
    reads.push_back(ms_since(t));
  }
  ::unlink(target.c_str());
  std::printf("{");
  print_list("save", saves);
  std::printf(",");
  print_list("read", reads);
  std::printf("}\n");
  return 0;
}
