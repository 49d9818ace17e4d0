/*
 * Decides whether two addresses share an origin by parsing each into scheme, host and port and
 * comparing all three for equality.
 */
#include "frontend/page_origin.hpp"

#include <glib.h>

#include <optional>

namespace av {
namespace {

struct Origin {
  std::string scheme;
  std::string host;
  int port = -1;
  bool operator==(const Origin&) const = default;
};

// A missing host comes from GLib as null and becomes empty text here, which `origin_of` then
// rejects.
std::string ascii_lower(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

std::optional<Origin> origin_of(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  Origin origin{ascii_lower(g_uri_get_scheme(uri)), ascii_lower(g_uri_get_host(uri)),
                g_uri_get_port(uri)};
  g_uri_unref(uri);
  // "file:", "data:" and "about:" addresses have no host and so no origin to share.
  if (origin.host.empty()) return std::nullopt;
  if (origin.port == -1) {
    if (origin.scheme == "http") origin.port = 80;
    if (origin.scheme == "https") origin.port = 443;
  }
  return origin;
}

}  // namespace

bool same_origin(const std::string& page_url, const std::string& target_url) {
  const std::optional<Origin> page = origin_of(page_url);
  const std::optional<Origin> target = origin_of(target_url);
  return page && target && *page == *target;
}

}  // namespace av
