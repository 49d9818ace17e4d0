#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace av {

/// A request field of the wrong JSON type. Handlers let it propagate: the
/// server's exception handler then answers 500 with no body.
class BadRequestField : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Sets `status`, "Cache-Control: no-store" and the compact JSON text of `value`
/// (invalid UTF-8 written as U+FFFD, so no reply fails to write).
void send_json(httplib::Response& response, const nlohmann::json& value, int status = 200);

/// `send_json` of {"error": message} with status 400.
void send_error(httplib::Response& response, const std::string& message);

/// The request body when it is a JSON object; an empty object for an empty
/// body, invalid JSON, any other type, or nesting deeper than 32 levels. The
/// content type is not consulted.
nlohmann::json parse_body_object(const httplib::Request& request);

// Request fields: a missing field gives its default; a present one must have
// the type or the reader throws `BadRequestField`.

std::string text_field(const nlohmann::json& body, const char* key, std::string fallback);
bool bool_field(const nlohmann::json& body, const char* key, bool fallback);
/// Walks the value as the JSON library iterates it (an array's elements, an
/// object's values, a single text as a one-element list, null as an empty
/// list); every element must be a text.
std::vector<std::string> text_list_field(const nlohmann::json& body, const char* key);

}  // namespace av
