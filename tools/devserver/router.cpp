/*
 * Maps a request path to a table of handlers keyed by method: exact paths first, then the longest
 * registered prefix. Dispatch turns misses into 404 or 405 answers. The tables are not locked, so
 * registration has to finish before dispatching starts.
 */
#include "tools/devserver/router.h"

#include <algorithm>

#include "internal/runtime/panic.h"
#include "tools/devserver/json_response.h"

namespace wexlam::devserver {

Handler Simple(SimpleHandler h) {
  return [h = std::move(h)](Exchange& ex) { ex.Respond(h(ex.Req())); };
}

void Router::Handle(std::string method, std::string path, Handler handler) {
  auto& methods = exact_[path];
  if (!methods.emplace(method, std::move(handler)).second) {
    runtime::Panic("devserver: route registered twice: " + method + " " + path);
  }
}

void Router::HandlePrefix(std::string method, std::string prefix, Handler handler) {
  auto it = std::find_if(prefixes_.begin(), prefixes_.end(), [&](const auto& p) { return p.first == prefix; });
  if (it == prefixes_.end()) {
    // Longest first; among prefixes of one length, in registration order.
    auto pos = std::find_if(prefixes_.begin(), prefixes_.end(),
                            [&](const auto& p) { return p.first.size() < prefix.size(); });
    it = prefixes_.emplace(pos, prefix, Methods{});
  }
  if (!it->second.emplace(method, std::move(handler)).second) {
    runtime::Panic("devserver: route registered twice: " + method + " " + prefix + "*");
  }
}

const Router::Methods* Router::Find(const std::string& path) const {
  // An exact route hides every prefix: a path registered exactly is never matched against
  // prefixes, even for a method that only a prefix route has, which yields 405.
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const auto& [prefix, methods] : prefixes_) {
    if (path.compare(0, prefix.size(), prefix) == 0) return &methods;
  }
  return nullptr;
}

void Router::Dispatch(Exchange& ex) const {
  const Request& req = ex.Req();
  const Methods* methods = Find(req.path);
  if (methods == nullptr) {
    ex.Respond(ErrorResponse(404, "not found", req.path));
    return;
  }
  auto it = methods->find(req.method);
  if (it == methods->end()) {
    std::string allow;
    // The map is ordered, so Allow lists methods alphabetically, e.g. "GET, POST".
    for (const auto& [m, _] : *methods) allow += (allow.empty() ? "" : ", ") + m;
    Response r = ErrorResponse(405, "method not allowed", req.method + " " + req.path);
    r.headers.emplace_back("Allow", allow);
    ex.Respond(r);
    return;
  }
  it->second(ex);
  if (!ex.Responded()) ex.Respond(ErrorResponse(500, "internal error", "the handler gave no answer"));
}

}  // namespace wexlam::devserver
