// Asks one X window to close the way a window manager's close button does: a
// WM_DELETE_WINDOW message. The black-box window tests run without a window
// manager, so nothing else could close the program's window as a user would.
//
//   x11_close_window DISPLAY WINDOW-ID     (the id in decimal or 0x hexadecimal)

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: x11_close_window DISPLAY WINDOW-ID\n");
    return 2;
  }
  char* end = nullptr;
  const unsigned long window = std::strtoul(argv[2], &end, 0);
  if (end == argv[2] || *end != '\0' || window == 0) {
    std::fprintf(stderr, "not a window id: %s\n", argv[2]);
    return 2;
  }
  Display* display = XOpenDisplay(argv[1]);
  if (!display) {
    std::fprintf(stderr, "cannot open display %s\n", argv[1]);
    return 1;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
