#pragma once

namespace av::test {

/// A blocking TCP connection to 127.0.0.1:`port`, closed by the caller; -1
/// when it cannot be made.
int open_loopback_connection(int port);

}  // namespace av::test
