/*
 * Builds JSON responses: the body is serialized, newline-ended and typed application/json, and
 * error bodies are built on top of that.
 */
#include "tools/devserver/json_response.h"

#include <boost/json/serialize.hpp>

namespace wexlam::devserver {

Response JsonResponse(int status, const boost::json::value& body) {
  Response r;
  r.status = status;
  r.contentType = "application/json";
  r.body = boost::json::serialize(body);
  r.body += '\n';
  return r;
}

Response ErrorResponse(int status, std::string_view message, std::string_view details) {
  boost::json::object o;
  o["message"] = message;
  if (!details.empty()) o["details"] = details;
  return JsonResponse(status, o);
}

}  // namespace wexlam::devserver
