// Starts a program, waits for its window's first page paint by reading the
// window's pixels, then sums the resident memory of the program and every
// process below it (its web processes).
//
//   vexal-bench-first-paint <mode> <program> [args...]
//   mode "text":  the page paints text on #121213 (the view's background before paint)
//   mode "white": the page paints white over a black view background
// Prints: "<milliseconds to first paint> <resident KiB after settling>".
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Asks the window manager for its list of managed top-level windows. The atom is looked up with
// only-if-exists set, so None means nothing on this display has ever used the name, and the caller
// gets an empty list and tries again on its next pass.
std::vector<Window> client_windows(Display* d) {
  Atom list = XInternAtom(d, "_NET_CLIENT_LIST", True);
  std::vector<Window> out;
  if (list == None) return out;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), list, 0, 4096, False, XA_WINDOW, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    // Xlib hands 32-bit property items back as an array of longs, whatever their size on the wire,
    // so they can be read as Window directly.
    auto* w = reinterpret_cast<Window*>(data);
    out.assign(w, w + n);
    XFree(data);
  }
  return out;
}

long window_pid(Display* d, Window w) {
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data) {
    // A window without the property yields no items, so the pid stays -1, which matches no spawned
    // process.
    if (n == 1) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return pid;
}

// Judges one snapshot of the window by sampling every second pixel in both directions. An 800x600
// window gives 400 * 300 = 120000 samples.
bool painted(Display* d, Window w, const std::string& mode) {
  XWindowAttributes a;
  // XGetImage raises an X error on a window that is not viewable, so the map state is checked
  // first; tiny windows are turned away as well.
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width < 50 || a.height < 50) return false;
  XImage* img =
      XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (!img) return false;
  long hits = 0, total = 0;
  for (int y = 0; y < a.height; y += 2)
    for (int x = 0; x < a.width; x += 2) {
      unsigned long p = XGetPixel(img, x, y);
      int r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
      ++total;
      if (mode == "white") {
        hits += (r == 255 && g == 255 && b == 255);
      } else {
        // Text: clearly lighter than #121213, but not the toolkit's light window background.
        bool light_chrome = r > 0xf0 && g > 0xf0 && b > 0xf0;
        // The limits are 66, 66 and 67, so the background itself (18, 18, 19) never counts, and
        // one bright channel is enough for coloured text.
        hits += (!light_chrome && (r > 0x12 + 48 || g > 0x12 + 48 || b > 0x13 + 48));
      }
    }
  XDestroyImage(img);
  // White must cover more than half of the samples. Text must be present but sparse: with 120000
  // samples, 10 to 5999 hits pass, while a window filled with some lighter colour does not.
  return mode == "white" ? hits * 2 > total : hits >= 10 && hits * 20 < total;
}

std::map<long, long> parents() {
  std::map<long, long> out;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not wholly numeric, such as "self".
    if (*end) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or ")", so parsing starts
    // after the last one: "42 (a) b) S 7" gives state S and parent 7.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    long ppid;
    rest >> state >> ppid;
    out[pid] = ppid;
  }
  if (proc) closedir(proc);
  return out;
}

// Returns 0 when the process has already gone or its status has no VmRSS line, so it adds nothing
// to the sum.
long rss_kib(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

long tree_rss(long root) {
  auto p = parents();
  long sum = 0;
  for (auto [pid, ppid] : p) {
    // Climbs from each process towards init and counts it if the root is met on the way. With root
    // 100, 130 -> 120 -> 100 counts; the root matches itself at once. A parent absent from the
    // snapshot gives 0 and ends the climb.
    for (long up = pid; up > 1; up = p.count(up) ? p[up] : 0)
      if (up == root) {
        sum += rss_kib(pid);
        break;
      }
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s text|white <program> [args...]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  pid_t pid;
  // Taken before the spawn, so process start-up is part of the figure.
  auto start = Clock::now();
  if (posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  double ms = -1;
  Window win = 0;
  while (Clock::now() - start < std::chrono::seconds(30)) {
    // Once found, the window is kept, and later passes only look at its pixels.
    if (!win)
      for (Window w : client_windows(d))
        if (window_pid(d, w) == pid) win = w;
    if (win && painted(d, win, mode)) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the web processes settle
  // Must come before the kill, since the sum is read from the live processes in /proc.
  long kib = tree_rss(pid);
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  XCloseDisplay(d);
  if (ms < 0) {
    std::fprintf(stderr, "no first paint within 30 s\n");
    return 1;
  }
  std::printf("%.1f %ld\n", ms, kib);
  return 0;
}
