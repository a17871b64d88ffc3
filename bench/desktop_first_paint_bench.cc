// Time from exec of the desktop program to the first paint of its page,
// under Xvfb: the window's pixels stop being one plain colour. Goal: at
// most 800 ms. Median of 7 starts, each with a fresh user.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "desktop_bench_support.h"

using namespace tovara;
using Clock = std::chrono::steady_clock;

namespace {

// An odd count makes ms[size / 2] the exact middle sample: with 7 sorted starts, that is index 3.
constexpr int kStarts = 7;

// Only top-level children of the root window are searched. A window counts when its _NET_WM_PID
// (one CARDINAL, which Xlib hands back as a long) equals the child's pid and it is viewable, so
// this stays empty until the program has mapped its window.
std::optional<Window> main_window(Display* d, pid_t pid) {
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  std::optional<Window> out;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return out;
  for (unsigned i = 0; i < n && !out; ++i) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && count == 1 && *reinterpret_cast<long*>(data) == pid) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) out = children[i];
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return out;
}

// Reads the whole window image and compares every second pixel of every second row against the
// top-left pixel. The result stays false while the window is one plain colour; an 800x600 window
// gives 400x300 = 120000 samples. Windows under 2x2, or whose image cannot be read, count as not
// painted.
bool painted(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.width < 2 || a.height < 2) return false;
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return false;
  unsigned long first = XGetPixel(img, 0, 0);
  bool varied = false;
  for (int y = 0; y < a.height && !varied; y += 2)
    for (int x = 0; x < a.width && !varied; x += 2) varied = XGetPixel(img, x, y) != first;
  XDestroyImage(img);
  return varied;
}

}  // namespace

int main(int, char** argv) {
  bench::ensure_display(argv);
  // Errors are ignored because a window can vanish between XQueryTree and the later requests, and
  // the default handler would end the benchmark.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  std::vector<double> ms;
  for (int i = 0; i < kStarts; ++i) {
    // Each start gets its own temporary user, destroyed at the end of the iteration.
    bench::BenchUser user;
    // The clock starts before the fork, so the figure includes fork and exec.
    auto t0 = Clock::now();
    pid_t pid = bench::start_program({});
    bool ok = false;
    // Polls every 5 ms for up to 20 s; the poll interval bounds the timing error.
    while (Clock::now() - t0 < std::chrono::seconds(20)) {
      auto w = main_window(d, pid);
      if (w && painted(d, *w)) {
        ok = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The end time is taken before stop_program, so shutdown is not counted.
    auto t1 = Clock::now();
    bench::stop_program(pid);
    if (!ok) {
      std::fprintf(stderr, "start %d: the page was not painted within 20 s\n", i);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("exec to first paint: median %.0f ms (min %.0f, max %.0f, %d starts); goal <= 800 ms\n",
              ms[ms.size() / 2], ms.front(), ms.back(), kStarts);
  return 0;
}
