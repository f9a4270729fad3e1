// HTTP request execution end to end: a phone session through the
// development relay has the agent post a multipart form with a workspace
// file to a local server.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/services/httpclient/echo_server.h"
#include "tests/support/agent_fixture.h"

namespace wexlam::testing {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;

TEST(HttpClientE2ETest, PhonePostsAMultipartFormWithAWorkspaceFile) {
  EchoServer server;
  std::string error;
  // Writes data/report.json, the workspace file the form sends by relative path.
  auto fx = AgentFixture::Start({.prepareWorkspace =
                                     [](const std::string& ws) {
                                       std::filesystem::create_directories(ws + "/data");
                                       std::ofstream(ws + "/data/report.json") << "{\"ok\":true}";
                                     },
                                 .connectLocal = false,
                                 .waitForRelay = true},
                                &error);
  ASSERT_NE(fx, nullptr) << error;
  auto phone = fx->ConnectPhone();
  ASSERT_NE(phone, nullptr);
  // The answer with `id`, past the notifications (terminal state, output).
  auto readAnswer = [&phone](int id) -> std::optional<std::string> {
    // Returns the raw text of the answer with this id, skipping notifications; nullopt once a
    // 20-second read gets nothing.
    while (auto text = phone->Read(std::chrono::seconds(20))) {
      json::value v = json::parse(*text);
      if (v.is_object() && v.as_object().contains("id") && v.as_object().at("id") == id) return text;
    }
    return std::nullopt;
  };

  // The header goes out as "x-trace", and the echoed body is expected to show it as "X-Trace".
  json::object params{{"method", "post"},
                      {"url", server.URL("/echo")},
                      {"followRedirects", true},
                      {"headers", json::array{json::object{{"name", "x-trace"}, {"value", "t1"}}}},
                      {"formFields", json::array{json::object{{"name", "kind"}, {"value", "daily"}}}},
                      {"files", json::array{json::object{{"fieldName", "report"}, {"path", "data/report.json"}}}}};
  json::object req{{"jsonrpc", "2.0"},
                   {"id", 1},
                   {"method", "wexlam.dev.agent.v1.HttpClientService/ExecuteHttpRequest"},
                   {"params", params}};
  ASSERT_TRUE(phone->SendText(json::serialize(req)));
  auto got = readAnswer(1);
  ASSERT_TRUE(got);
  json::object resp = json::parse(*got).as_object();
  ASSERT_TRUE(resp.contains("result")) << *got;
  const json::object& result = resp.at("result").as_object();
  EXPECT_EQ(result.at("statusCode").as_int64(), 200);
  // followRedirects is set but /echo answers directly, so the final URL is the one requested.
  EXPECT_EQ(result.at("finalUrl").as_string(), server.URL("/echo"));
  const std::string body(result.at("body").as_string());
  EXPECT_THAT(body, HasSubstr("\r\nX-Trace: t1\r\n"));
  EXPECT_THAT(body, HasSubstr("Content-Disposition: form-data; name=\"kind\"\r\n\r\ndaily\r\n"));
  // The file part is expected with its base name as filename and application/json as its type.
  EXPECT_THAT(body, HasSubstr("Content-Disposition: form-data; name=\"report\"; filename=\"report.json\"\r\n"
                              "Content-Type: application/json\r\n\r\n{\"ok\":true}\r\n"));
  std::vector<std::string> names;
  for (const auto& h : result.at("headers").as_array()) names.emplace_back(h.at("name").as_string());
  // The echo server's response headers, compared by name and in order.
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Content-Length"}));

  // A path that leaves the workspace is refused with the message.
  params["files"] = json::array{json::object{{"fieldName", "f"}, {"path", "../../etc/passwd"}}};
  // The same request object is reused with a new id and new params.
  req["id"] = 2;
  req["params"] = params;
  ASSERT_TRUE(phone->SendText(json::serialize(req)));
  auto refused = readAnswer(2);
  ASSERT_TRUE(refused);
  // "../../etc/passwd" leaves the workspace, so the agent refuses it without contacting the
  // server.
  EXPECT_THAT(*refused, HasSubstr("path is outside the workspace"));

  // A phone that goes away ends the request it was waiting for.
  json::object hang{{"method", "GET"}, {"url", server.URL("/hang")}, {"timeoutMs", 30000}};
  req["id"] = 3;
  req["params"] = hang;
  ASSERT_TRUE(phone->SendText(json::serialize(req)));
  // Waits up to 100 × 50 ms = 5 s for the hanging request to arrive; the refused one never reached
  // the server, so 2 means the echo and the hang.
  for (int i = 0; i < 100 && server.Requests() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(server.Requests(), 2);
  // Closing the phone session is what should end the request.
  phone.reset();
  // Waits up to 200 × 50 ms = 10 s, well under the 30000 ms request timeout, so an abandoned
  // request here comes from the phone leaving, not from the timeout.
  for (int i = 0; i < 200 && server.Abandoned() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server.Abandoned(), 1);

  EXPECT_EQ(fx->StopAgent(SIGTERM).status, 0);
}

}  // namespace
}  // namespace wexlam::testing
