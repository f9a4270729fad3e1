// Route selection and the router's own answers.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "tools/devserver/router.h"

namespace wexlam::devserver {
namespace {

// Records each response instead of writing it, so a test can check that dispatch answered exactly
// once; WebSocket upgrades always fail.
class FakeExchange final : public Exchange {
 public:
  FakeExchange(std::string method, std::string path) {
    req.method = std::move(method);
    req.path = std::move(path);
  }
  const Request& Req() const override { return req; }
  const runtime::Context& Context() const override { return ctx; }
  runtime::Status Respond(const Response& r) override {
    responses.push_back(r);
    return runtime::Ok();
  }
  bool Responded() const override { return !responses.empty(); }
  runtime::Result<std::shared_ptr<WebSocketConn>> UpgradeWebSocket(size_t) override {
    return runtime::Fail(runtime::NewError("not supported"));
  }

  Request req;
  runtime::Context ctx;
  std::vector<Response> responses;
};

// Answers every request with the given body, captured by value in the lambda.
Handler Answer(std::string body) {
  return Simple([body](const Request&) {
    Response r;
    r.body = body;
    return r;
  });
}

// The cases trace the routing rules: an exact route matches only its own path, so /a/ is 404; a
// prefix route needs its trailing slash, so /p is 404; the longest prefix is picked before the
// method is checked, so POST /p/q/x gets 405 from the GET-only /p/q/ even though /p/ takes POST.
TEST(Router, PicksExactThenLongestPrefixAndAnswers404And405) {
  Router router;
  router.Handle("GET", "/a", Answer("exact"));
  router.HandlePrefix("GET", "/p/", Answer("short"));
  router.HandlePrefix("GET", "/p/q/", Answer("long"));
  router.HandlePrefix("POST", "/p/", Answer("post"));
  // A handler that returns without responding leaves the router to answer 500.
  router.Handle("GET", "/quiet", [](Exchange&) {});

  struct Case {
    std::string method, path;
    int status;
    std::string body;  // for 200
  } cases[] = {
      {"GET", "/a", 200, "exact"},     {"GET", "/p/x", 200, "short"}, {"GET", "/p/q/x", 200, "long"},
      {"POST", "/p/q/x", 405, ""},     {"POST", "/p/x", 200, "post"}, {"GET", "/a/", 404, ""},
      {"GET", "/p", 404, ""},          {"DELETE", "/a", 405, ""},     {"GET", "/quiet", 500, ""},
  };
  for (const auto& c : cases) {
    FakeExchange ex(c.method, c.path);
    router.Dispatch(ex);
    ASSERT_EQ(ex.responses.size(), 1u) << c.method << " " << c.path;
    const Response& r = ex.responses[0];
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    } else {
      // Errors carry the JSON body the agent's client reads.
      EXPECT_EQ(r.contentType, "application/json");
      auto doc = boost::json::parse(r.body);
      EXPECT_FALSE(doc.at("message").as_string().empty());
    }
  }

  // Allow lists the methods of the matched route only: /p/q/x picks /p/q/, which has just GET.
  FakeExchange ex("DELETE", "/p/q/x");
  router.Dispatch(ex);
  ASSERT_EQ(ex.responses.size(), 1u);
  ASSERT_EQ(ex.responses[0].headers.size(), 1u);
  EXPECT_EQ(ex.responses[0].headers[0], (std::pair<std::string, std::string>{"Allow", "GET"}));
}

TEST(RouterDeathTest, DuplicateRouteAborts) {
  Router router;
  router.Handle("GET", "/a", Answer("1"));
  // Registering the same method and path twice ends the process with this message.
  EXPECT_DEATH(router.Handle("GET", "/a", Answer("2")), "route registered twice: GET /a");
}

}  // namespace
}  // namespace wexlam::devserver
