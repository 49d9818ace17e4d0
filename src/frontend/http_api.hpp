#pragma once

#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace av {
class App;
}

/// Installs the request guard as the pre-routing handler and the page and JSON
/// routes on `server`. `token` is the per-run token; the guard reads `port` at
/// request time, so it may be set after this call (before the first request).
/// Every refusal before routing (403, 411, 415) carries "Connection: close".
/// Handlers that fail answer 500 with no body.
void setup_routes(httplib::Server& server, av::App& app, const std::string& token, const int& port);

namespace av {

/// The request guard: admits a request only when its "Host" header is exactly
/// "127.0.0.1:<port>" or "localhost:<port>" (403 with no body otherwise), and a
/// request for "/api/..." only with the token in "X-AV-Token" or, when that
/// header is empty or absent, in the first "t" query value (403
/// {"error":"forbidden"} otherwise). It is what stops DNS rebinding and
/// cross-site requests.
httplib::Server::HandlerResponse authorize_request(const httplib::Request& request,
                                                   httplib::Response& response,
                                                   const std::string& token, int port);

/// Compares two texts in time that does not depend on where they differ.
bool same_token(std::string_view given, std::string_view token);

/// Whether POST "/api/open" may hand `url` to the desktop opener: the origin
/// begins with "http://" or "https://", the url begins with the origin and
/// "/", and it holds no control byte, space or DEL.
bool may_open_url(std::string_view origin, std::string_view url);

/// The state object of GET "/api/state".
nlohmann::json build_state_json(App& app);

}  // namespace av
