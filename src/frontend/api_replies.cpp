#include "frontend/api_replies.hpp"

#include "foundation/json.hpp"

namespace av {
namespace {

/// Deepest nesting of arrays and objects a request body may have; the page's
/// are two or three levels deep. Each level costs the parser a node, so a body
/// of nothing but "[" would otherwise take about 80 times its size in memory.
constexpr size_t kMaxBodyDepth = 32;

const nlohmann::json* find_field(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

}  // namespace

void send_json(httplib::Response& response, const nlohmann::json& value, int status) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(json_text(value), "application/json");
}

void send_error(httplib::Response& response, const std::string& message) {
  send_json(response, {{"error", message}}, 400);
}

nlohmann::json parse_body_object(const httplib::Request& request) {
  if (json_nests_deeper_than(request.body, kMaxBodyDepth)) return nlohmann::json::object();
  nlohmann::json body = parse_json(request.body);
  return body.is_object() ? body : nlohmann::json::object();
}

std::string text_field(const nlohmann::json& body, const char* key, std::string fallback) {
  const nlohmann::json* value = find_field(body, key);
  if (!value) return fallback;
  if (!value->is_string()) throw BadRequestField(key);
  return value->get<std::string>();
}

bool bool_field(const nlohmann::json& body, const char* key, bool fallback) {
  const nlohmann::json* value = find_field(body, key);
  if (!value) return fallback;
  if (!value->is_boolean()) throw BadRequestField(key);
  return value->get<bool>();
}

std::vector<std::string> text_list_field(const nlohmann::json& body, const char* key) {
  std::vector<std::string> texts;
  const nlohmann::json* value = find_field(body, key);
  if (!value) return texts;
  for (const nlohmann::json& element : *value) {
    if (!element.is_string()) throw BadRequestField(key);
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

}  // namespace av
