// Reads arbitrary bytes as what a client sends the local server: the head's
// end, its body framing and the hiding of its ranges, with the properties the
// server relies on checked.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "frontend/internal/request_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace av::internal;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t head_size = request_head_size(bytes);
  if (head_size > size) std::abort();
  // The same end when the search resumes after every byte known to hold none.
  const size_t searched = head_size == 0 ? size : head_size - 1;
  if (request_head_size(bytes, searched) != head_size) std::abort();
  if (head_size == 0) return 0;
  const std::string_view head = bytes.substr(0, head_size);
  const BodyFraming framing = body_framing(head);
  if (!framing.valid && framing.length != 0) std::abort();

  // Hiding ranges changes nothing but names, and leaves the framing as it was.
  std::vector<char> hidden(head.begin(), head.end());
  hide_ranges(hidden);
  const std::string_view after(hidden.data(), hidden.size());
  if (request_head_size(after) != head_size) std::abort();
  const BodyFraming again = body_framing(after);
  if (again.valid != framing.valid || again.length != framing.length) std::abort();
  return 0;
}
