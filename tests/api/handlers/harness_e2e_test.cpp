// Each ACP harness end to end: the real agent started with --harness copilot
// or cursor (their stand-in tools) and driven by a phone through the
// development relay: the tool's version, its models, and a prompt streamed
// to the phone as notifications.
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "tests/support/agent_fixture.h"

namespace wexlam::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// flag goes to --harness, version must appear somewhere in the GetHarnessVersion result, and
// firstModel must be the first model listed.
struct HarnessCase {
  std::string flag;
  std::string version;
  std::string firstModel;
};

// Lets gtest print a case by its flag alone.
void PrintTo(const HarnessCase& c, std::ostream* os) { *os << c.flag; }

class HarnessE2ETest : public ::testing::TestWithParam<HarnessCase> {
 protected:
  // Prefixes the method with the package name and skips notifications until the answer with this
  // id arrives.
  json::object Call(WsClient& phone, int id, const std::string& method, const std::string& params = "{}") {
    EXPECT_TRUE(phone.SendText(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"wexlam.dev.agent.v1.)" +
                               method + R"(","params":)" + params + "}"));
    while (auto text = phone.Read(20s)) {
      json::object m = json::parse(*text).as_object();
      if (m.contains("id") && m.at("id") == id) return m;
    }
    ADD_FAILURE() << "no answer to " << method;
    return {};
  }
};

TEST_P(HarnessE2ETest, VersionModelsAndAStreamedPromptThroughTheRelay) {
  std::string error;
  auto fx = AgentFixture::Start({.waitForRelay = true, .harness = GetParam().flag}, &error);
  ASSERT_NE(fx, nullptr) << error;
  auto phone = fx->ConnectPhone();
  ASSERT_NE(phone, nullptr);

  auto version = Call(*phone, 1, "HarnessService/GetHarnessVersion");
  ASSERT_TRUE(version.contains("result")) << json::serialize(version);
  // Searches the serialized result, so the version text may sit in any field.
  EXPECT_NE(json::serialize(version.at("result")).find(GetParam().version), std::string::npos)
      << json::serialize(version);

  auto models = Call(*phone, 2, "PromptService/ListModels");
  ASSERT_TRUE(models.contains("result")) << json::serialize(models);
  const auto& list = models.at("result").at("availableModels").as_array();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front().at("modelId"), GetParam().firstModel.c_str()) << json::serialize(models);

  // The request id "h1" ties the streamed notifications below to this prompt.
  auto sent = Call(*phone, 3, "PromptService/SendPrompt", R"({"request_id":"h1","prompt":"hello"})");
  ASSERT_TRUE(sent.contains("result")) << json::serialize(sent);
  std::string text;
  bool final = false;
  // Collects promptDelta notifications for "h1" until one is FINAL; other methods and other
  // request ids are skipped. A missing responseType counts as PARTIAL, and only PARTIAL chunks add
  // text.
  while (!final) {
    auto raw = phone->Read(20s);
    ASSERT_TRUE(raw.has_value()) << "no FINAL; text so far: " << text;
    json::object m = json::parse(*raw).as_object();
    if (!m.contains("method") || m.at("method") != "wexlam/promptDelta") continue;
    const auto& p = m.at("params").as_object();
    if (p.at("requestId") != "h1") continue;
    const std::string type = p.contains("responseType") ? std::string(p.at("responseType").as_string()) : "PARTIAL";
    if (type == "PARTIAL") text += std::string(p.at("contentChunk").as_string());
    if (type == "FINAL") {
      EXPECT_FALSE(p.contains("error")) << json::serialize(m);
      final = true;
    }
  }
  // The chunks joined in arrival order must make exactly this text.
  EXPECT_EQ(text, "Thinking. Hello");
  EXPECT_EQ(fx->StopAgent(SIGTERM).status, 0);
}

// The name generator uses the flag, so the instances are named copilot and cursor.
INSTANTIATE_TEST_SUITE_P(Harnesses, HarnessE2ETest,
                         ::testing::Values(HarnessCase{"copilot", "GitHub Copilot CLI 0.0.400", "claude-sonnet-4.5"},
                                           HarnessCase{"cursor", "2026.11.02-abc123", "gpt-5.2-high-fast"}),
                         [](const ::testing::TestParamInfo<HarnessCase>& info) { return info.param.flag; });

}  // namespace
}  // namespace wexlam::testing
