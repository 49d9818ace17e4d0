#include <string>

#include "frontend/http_api.hpp"

namespace av {

bool same_token(std::string_view given, std::string_view token) {
  // The token's length is no secret (48 hex digits); its content is, so every
  // byte is compared whatever the first difference.
  if (given.size() != token.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return difference == 0;
}

httplib::Server::HandlerResponse authorize_request(const httplib::Request& request,
                                                   httplib::Response& response,
                                                   const std::string& token, int port) {
  // A page on another site that resolves its own name to 127.0.0.1 (DNS
  // rebinding) sends its own name as the host: only our exact address passes.
  const std::string host = request.get_header_value("Host");
  const std::string port_text = std::to_string(port);
  if (host != "127.0.0.1:" + port_text && host != "localhost:" + port_text) {
    response.status = 403;
    return httplib::Server::HandlerResponse::Handled;
  }
  if (request.path.starts_with("/api/")) {
    std::string given = request.get_header_value("X-AV-Token");
    if (given.empty()) given = request.get_param_value("t");
    if (!same_token(given, token)) {
      response.status = 403;
      response.set_content(R"({"error":"forbidden"})", "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace av
