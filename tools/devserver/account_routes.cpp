/*
 * Registers GET handlers for the me and verify paths that authenticate the request's bearer token
 * against a UserStore and answer with that user as JSON, verify wrapping it beside valid: true.
 * Both handlers capture the store by reference, so it must outlive the router.
 */
#include "tools/devserver/account_routes.h"

#include <boost/json/value.hpp>

#include "tools/devserver/auth.h"
#include "tools/devserver/json_response.h"

namespace wexlam::devserver {

namespace json = boost::json;

namespace {

json::object UserJson(const User& u) {
  json::object o;
  o["id"] = u.id;
  o["email"] = u.email;
  o["name"] = u.name ? json::value(*u.name) : json::value(nullptr);
  o["role"] = u.role;
  o["created_at"] = u.createdAt;
  o["updated_at"] = u.updatedAt;
  return o;
}

}  // namespace

void RegisterAccountRoutes(Router& router, const UserStore& users) {
  router.Handle("GET", std::string(kMePath), Simple([&users](const Request& req) {
                  AuthResult auth = Authenticate(users, req);
                  // Without a user, the refusal response that Authenticate built is sent
                  // unchanged.
                  if (!auth.user) return auth.refusal;
                  return JsonResponse(200, UserJson(*auth.user));
                }));
  router.Handle("GET", std::string(kVerifyPath), Simple([&users](const Request& req) {
                  AuthResult auth = Authenticate(users, req);
                  if (!auth.user) return auth.refusal;
                  json::object o;
                  o["valid"] = true;
                  o["user"] = UserJson(*auth.user);
                  return JsonResponse(200, o);
                }));
}

}  // namespace wexlam::devserver
