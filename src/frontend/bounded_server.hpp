#pragma once

#include <cstddef>

#include <httplib.h>

namespace av {

/// Most bytes of one request's head (request line and headers) that the local
/// server reads; a longer head is answered 400 and its connection closed.
/// The page's heads are well under 2 KiB.
inline constexpr size_t kMaxRequestHead = 64 * 1024;

/// The HTTP library's server with a bound on each request's head. The library
/// limits the length of each header line but not their number, and reads the
/// whole head before any handler runs, so one connection could otherwise fill
/// the memory with header lines. Connections are served as the library serves
/// them (keep-alive count and timeouts, read and write timeouts), through a
/// stream of this file's own that counts the head's bytes.
class BoundedServer : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace av
