#include <exception>
#include <string>

#include "app/app.hpp"
#include "foundation/environment.hpp"
#include "foundation/open.hpp"
#include "frontend/api_replies.hpp"
#include "frontend/embedded_page.hpp"
#include "frontend/http_api.hpp"
#include "frontend/quit_signal.hpp"

namespace av {
namespace {

/// Largest request body read (413 above it): every request of the page is a
/// small object.
constexpr size_t kMaxRequestBody = 1024 * 1024;

constexpr char kPagePolicy[] =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'";

const nlohmann::json kOk = {{"ok", true}};

/// The refusal of a body whose size the limit above cannot hold to, or 0: the
/// library checks the limit only against "Content-Length", so a chunked body
/// would be read without end and a compressed one inflated without end. The
/// page sends neither.
int unbounded_body_status(const httplib::Request& request) {
  if (request.has_header("Transfer-Encoding")) return 411;  // Length Required
  const std::string encoding = request.get_header_value("Content-Encoding");
  if (!encoding.empty() && encoding != "identity") return 415;  // Unsupported Media Type
  return 0;
}

}  // namespace

bool may_open_url(std::string_view origin, std::string_view url) {
  // An empty or odd origin ("AV_SERVER" is the user's) must not turn this
  // route into a launcher of local files and programs.
  if (!origin.starts_with("http://") && !origin.starts_with("https://")) return false;
  if (url.size() <= origin.size() || !url.starts_with(origin) || url[origin.size()] != '/') {
    return false;
  }
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

nlohmann::json build_state_json(App& app) {
  return {
      {"version", App::version()},
      {"settings", app.settings()},
      {"protection", app.protection_status()},
      {"updates", app.update_status()},
      {"elevated", is_elevated()},
      {"server", server_origin()},
      {"platform", "linux"},
  };
}

}  // namespace av

void setup_routes(httplib::Server& server, av::App& app, const std::string& token,
                  const int& port) {
  using av::send_json;
  using httplib::Request;
  using httplib::Response;

  server.set_payload_max_length(av::kMaxRequestBody);
  server.set_pre_routing_handler([&token, &port](const Request& request, Response& response) {
    using httplib::Server;
    bool refused =
        av::authorize_request(request, response, token, port) == Server::HandlerResponse::Handled;
    if (const int status = av::unbounded_body_status(request); !refused && status != 0) {
      response.status = status;
      refused = true;
    }
    if (!refused) return Server::HandlerResponse::Unhandled;
    // A refused request's body is never read; the server closes the connection
    // after the reply rather than read that body as further requests.
    response.set_header("Connection", "close");
    return Server::HandlerResponse::Handled;
  });
  // A failed handler answers 500 with nothing of what it had set, and without
  // the library's header that would carry the exception's text.
  server.set_exception_handler([](const Request&, Response& response, std::exception_ptr) {
    response = Response();
    response.status = 500;
  });

  server.Get("/", [](const Request&, Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_header("Content-Security-Policy", av::kPagePolicy);
    response.set_content(std::string(av::embedded_page()), "text/html; charset=utf-8");
  });
  server.Get("/api/state", [&app](const Request&, Response& response) {
    send_json(response, av::build_state_json(app));
  });
  server.Post("/api/settings", [&app](const Request& request, Response& response) {
    std::string error;
    if (!app.update_settings(av::parse_body_object(request), &error)) {
      av::send_error(response, error);
      return;
    }
    send_json(response, app.settings());
  });
  server.Post("/api/scan", [&app](const Request& request, Response& response) {
    const nlohmann::json body = av::parse_body_object(request);
    const std::vector<std::string> paths = av::text_list_field(body, "paths");
    const std::string type = av::text_field(body, "type", "quick");
    send_json(response, {{"id", app.start_scan(type, paths)}});
  });
  server.Get("/api/scan", [&app](const Request&, Response& response) {
    send_json(response, app.scan_status());
  });
  server.Post("/api/scan/cancel", [&app](const Request&, Response& response) {
    app.cancel_scan();
    send_json(response, av::kOk);
  });
  server.Post("/api/threat", [&app](const Request& request, Response& response) {
    const nlohmann::json body = av::parse_body_object(request);
    const std::string action = av::text_field(body, "action", "quarantine");
    const std::string path = av::text_field(body, "path", "");
    send_json(response, app.act_on_threat(path, action));
  });
  server.Get("/api/quarantine", [&app](const Request&, Response& response) {
    send_json(response, app.quarantine_list());
  });
  // The library has no path parameters: the id and the action are captures.
  server.Post(R"(/api/quarantine/([^/]+)/([^/]+))",
              [&app](const Request& request, Response& response) {
                send_json(response, app.quarantine_action(request.matches[1], request.matches[2]));
              });
  server.Post("/api/protection", [&app](const Request& request, Response& response) {
    const bool realtime = av::bool_field(av::parse_body_object(request), "realtime", true);
    std::string error;
    if (!app.set_realtime(realtime, &error)) {
      av::send_error(response, error);
      return;
    }
    send_json(response, app.protection_status());
  });
  server.Post("/api/update", [&app](const Request&, Response& response) {
    const std::string error = app.update_now();
    if (!error.empty()) {
      av::send_error(response, error);
      return;
    }
    send_json(response, app.update_status());
  });
  server.Post("/api/open", [](const Request& request, Response& response) {
    const std::string url = av::text_field(av::parse_body_object(request), "url", "");
    if (av::may_open_url(av::server_origin(), url)) av::open_url(url);
    send_json(response, av::kOk);
  });
  server.Post("/api/quit", [](const Request&, Response& response) {
    quit_requested.exchange(true);
    send_json(response, av::kOk);
  });
}
