/*
 * Checks the generated JSON-RPC registration functions against fake implementations and the
 * protobuf schema. FakeWorkspace keeps a working directory and a read count, so ServesEndToEnd can
 * push raw request texts through a Registry with Serve and compare each exact serialized reply,
 * including replies for failing methods, bad params and unknown methods. A death test checks that
 * registering with a null registry or implementation aborts with a message naming the function.
 * FakeEverything implements all seven served services, and MatchTheSchema walks the generated
 * descriptor pool, calling every registered handler with "{}" and checking its request and
 * response types against the schema.
 */
#include <map>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "api/gen/apigen.h"
#include "wexlam/dev/agent/v1/account.pb.h"

namespace wexlam::apigen {
namespace {

using google::protobuf::Empty;

// A small working directory service: enough behaviour to see requests and
// results travel the whole way.
class FakeWorkspace final : public WorkspaceServiceServer {
 public:
  // Stores the path so that a later GetWorkingDirectory on the same instance returns it; the cases
  // are ordered so id 2 sets "/src" before id "g" reads it back.
  runtime::Result<Empty> SetWorkingDirectory(const runtime::Context&, const v1::SetWorkingDirectoryRequest& r) override {
    cwd = r.path();
    return Empty();
  }
  runtime::Result<v1::GetWorkingDirectoryResponse> GetWorkingDirectory(const runtime::Context&, const Empty&) override {
    v1::GetWorkingDirectoryResponse resp;
    resp.set_path(cwd);
    return resp;
  }
  runtime::Result<v1::ListDirectoryResponse> ListDirectory(const runtime::Context&, const v1::ListDirectoryRequest& r) override {
    v1::ListDirectoryResponse resp;
    auto* e = resp.add_entries();
    // The name depends on include_hidden, so the reply shows whether the flag arrived decoded:
    // true gives ".git", false or absent gives "src".
    e->set_name(r.include_hidden() ? ".git" : "src");
    e->set_is_directory(true);
    return resp;
  }
  runtime::Result<v1::ReadFileResponse> ReadFile(const runtime::Context&, const v1::ReadFileRequest& r) override {
    // Counts only the calls that reach the implementation; the test expects 1 at the end, so the
    // id 6 request with an unknown field must be rejected before this method.
    ++reads;
    v1::ReadFileResponse resp;
    resp.set_path(r.path());
    resp.set_content("contents of " + r.path());
    return resp;
  }
  runtime::Result<Empty> WriteFile(const runtime::Context&, const v1::WriteFileRequest& r) override {
    // A plain runtime error; the expected reply for id 4 shows it becomes code -32603 with
    // "WorkspaceService.WriteFile failed: " put before the wrapped message.
    return runtime::Fail(runtime::Wrap(runtime::NewError("no space left on device"), "writing " + r.path()));
  }
  runtime::Result<Empty> CreateDirectory(const runtime::Context&, const v1::CreateDirectoryRequest&) override {
    // An error built from a JSON-RPC error; the expected reply for id 5 keeps its code -32602 and
    // its message unchanged, with no service prefix.
    return runtime::Fail(jsonrpc::ToRuntimeError(jsonrpc::NewError(jsonrpc::kInvalidParams, "path is required")));
  }

  // Starts at a value no case sends, so "/src" in a later reply or at the end can only come from
  // the SetWorkingDirectory case.
  std::string cwd = "/home/dev";
  int reads = 0;
};

// Parses one request text, dispatches it and serializes the reply; nullopt when Dispatch gives no
// response. A parse failure is recorded by EXPECT_TRUE, which does not stop the test.
std::optional<std::string> Serve(const jsonrpc::Registry& registry, const std::string& text) {
  auto req = jsonrpc::ParseRequest(text);
  EXPECT_TRUE(req.has_value()) << text;
  std::optional<jsonrpc::Response> resp = registry.Dispatch(runtime::Background(), &*req);
  if (!resp) return std::nullopt;
  return jsonrpc::SerializeResponse(*resp);
}

TEST(WorkspaceRegistration, ServesEndToEnd) {
  FakeWorkspace impl;
  jsonrpc::Registry registry;
  RegisterWorkspaceServiceJSONRPCHandlers(&registry, &impl);

  // Each pair is a request and its exact serialized reply. Requests use proto field names
  // ("include_hidden") and replies use lowerCamelCase ("isDirectory"); ids, numeric or string like
  // "g", come back as sent. The error codes show the mapping: -32603 for an implementation
  // failure, -32602 for undecodable params, -32601 for a method that is not registered.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"wexlam.dev.agent.v1.WorkspaceService/ReadFile","params":{"path":"a.txt"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"path":"a.txt","content":"contents of a.txt"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"wexlam.dev.agent.v1.WorkspaceService/SetWorkingDirectory","params":{"path":"/src"}})",
       R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"g","method":"wexlam.dev.agent.v1.WorkspaceService/GetWorkingDirectory"})",
       R"({"jsonrpc":"2.0","id":"g","result":{"path":"/src"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"wexlam.dev.agent.v1.WorkspaceService/ListDirectory","params":{"include_hidden":true}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"entries":[{"name":".git","isDirectory":true}]}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"wexlam.dev.agent.v1.WorkspaceService/WriteFile","params":{"path":"b"}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"WorkspaceService.WriteFile failed: writing b: no space left on device"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"wexlam.dev.agent.v1.WorkspaceService/CreateDirectory"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"path is required"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"wexlam.dev.agent.v1.WorkspaceService/ReadFile","params":{"file":"x"}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"file: Cannot find field."}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"wexlam.dev.agent.v1.AccountService/GetSettings"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method \"wexlam.dev.agent.v1.AccountService/GetSettings\" was not found"}})"},
  };
  // The cases run in order against one instance, so state left by one case is visible to the next.
  for (const auto& [request, response] : cases) EXPECT_EQ(Serve(registry, request), response) << request;
  // Bad params never reach the implementation.
  EXPECT_EQ(impl.reads, 1);
  EXPECT_EQ(impl.cwd, "/src");
}

TEST(RegistrationDeathTest, MissingRegistryOrImplementationAborts) {
  FakeWorkspace impl;
  jsonrpc::Registry registry;
  // The patterns are anchored with "^", so each message must begin stderr output; the third call
  // passes two nulls and expects the registry message, so the registry is checked first.
  EXPECT_DEATH(RegisterWorkspaceServiceJSONRPCHandlers(nullptr, &impl),
               "^RegisterWorkspaceServiceJSONRPCHandlers requires a non-nil registry\n");
  EXPECT_DEATH(RegisterPromptServiceJSONRPCHandlers(&registry, nullptr),
               "^RegisterPromptServiceJSONRPCHandlers requires a non-nil implementation\n");
  EXPECT_DEATH(RegisterHttpClientServiceJSONRPCHandlers(nullptr, nullptr),
               "^RegisterHttpClientServiceJSONRPCHandlers requires a non-nil registry\n");
}

// Implements every service; each method records the type of the request it
// received and answers with an empty response.
#define WEXLAM_FAKE_METHOD(Resp, Name, Req)                                       \
  runtime::Result<Resp> Name(const runtime::Context&, const Req& r) override { \
    received = r.GetDescriptor()->full_name();                                  \
    return Resp();                                                              \
  }

// One object serves all seven interfaces; received holds only the type name from the most recent
// call, so the test clears it before each handler call.
class FakeEverything final : public WorkspaceServiceServer,
                             public GitServiceServer,
                             public PromptServiceServer,
                             public HarnessServiceServer,
                             public PortForwardServiceServer,
                             public TerminalServiceServer,
                             public HttpClientServiceServer {
 public:
  // The 29 methods here are the same count MatchTheSchema expects from the schema.
  WEXLAM_FAKE_METHOD(Empty, SetWorkingDirectory, v1::SetWorkingDirectoryRequest)
  WEXLAM_FAKE_METHOD(v1::GetWorkingDirectoryResponse, GetWorkingDirectory, Empty)
  WEXLAM_FAKE_METHOD(v1::ListDirectoryResponse, ListDirectory, v1::ListDirectoryRequest)
  WEXLAM_FAKE_METHOD(v1::ReadFileResponse, ReadFile, v1::ReadFileRequest)
  WEXLAM_FAKE_METHOD(Empty, WriteFile, v1::WriteFileRequest)
  WEXLAM_FAKE_METHOD(Empty, CreateDirectory, v1::CreateDirectoryRequest)
  WEXLAM_FAKE_METHOD(v1::GetGitDiffResponse, GetGitDiff, Empty)
  WEXLAM_FAKE_METHOD(v1::GetGitWorktreeStatsResponse, GetGitWorktreeStats, Empty)
  WEXLAM_FAKE_METHOD(Empty, ApplyGitPatch, v1::ApplyGitPatchRequest)
  WEXLAM_FAKE_METHOD(Empty, StageGitFiles, v1::GitFilesRequest)
  WEXLAM_FAKE_METHOD(Empty, UnstageGitFiles, v1::GitFilesRequest)
  WEXLAM_FAKE_METHOD(v1::GetChatSessionStateResponse, GetChatSessionState, Empty)
  WEXLAM_FAKE_METHOD(Empty, ResetChatSession, Empty)
  WEXLAM_FAKE_METHOD(Empty, SendPrompt, v1::PromptRequest)
  WEXLAM_FAKE_METHOD(Empty, CancelOperation, v1::CancelOperationRequest)
  WEXLAM_FAKE_METHOD(v1::ListModelsResponse, ListModels, v1::ListModelsRequest)
  WEXLAM_FAKE_METHOD(Empty, SetModel, v1::SetModelRequest)
  WEXLAM_FAKE_METHOD(v1::GetHarnessVersionResponse, GetHarnessVersion, v1::GetHarnessVersionRequest)
  WEXLAM_FAKE_METHOD(v1::UpdateHarnessResponse, UpdateHarness, v1::UpdateHarnessRequest)
  WEXLAM_FAKE_METHOD(v1::ListPortForwardsResponse, ListPortForwards, Empty)
  WEXLAM_FAKE_METHOD(v1::PortForward, UpsertPortForward, v1::UpsertPortForwardRequest)
  WEXLAM_FAKE_METHOD(Empty, DeletePortForward, v1::DeletePortForwardRequest)
  WEXLAM_FAKE_METHOD(v1::GetTerminalStateResponse, GetTerminalState, v1::GetTerminalStateRequest)
  WEXLAM_FAKE_METHOD(v1::TerminalTab, OpenTerminalTab, v1::OpenTerminalTabRequest)
  WEXLAM_FAKE_METHOD(Empty, SelectTerminalTab, v1::SelectTerminalTabRequest)
  WEXLAM_FAKE_METHOD(Empty, ClearTerminalTab, v1::ClearTerminalTabRequest)
  WEXLAM_FAKE_METHOD(Empty, ResizeTerminalTab, v1::ResizeTerminalTabRequest)
  WEXLAM_FAKE_METHOD(Empty, CloseTerminalTab, v1::CloseTerminalTabRequest)
  WEXLAM_FAKE_METHOD(v1::ExecuteHttpRequestResponse, ExecuteHttpRequest, v1::ExecuteHttpRequestRequest)

  std::string received;
};
#undef WEXLAM_FAKE_METHOD

// The registration tables must agree with the schema: every method of the
// seven served services is registered under its name, decodes the schema's
// request type and answers with the schema's response type; nothing else is.
TEST(AllRegistrations, MatchTheSchema) {
  FakeEverything impl;
  jsonrpc::Registry registry;
  // Every service is registered on one registry with the same object, so a name registered twice
  // or missed shows in the Size check below.
  RegisterWorkspaceServiceJSONRPCHandlers(&registry, &impl);
  RegisterGitServiceJSONRPCHandlers(&registry, &impl);
  RegisterPromptServiceJSONRPCHandlers(&registry, &impl);
  RegisterHarnessServiceJSONRPCHandlers(&registry, &impl);
  RegisterPortForwardServiceJSONRPCHandlers(&registry, &impl);
  RegisterTerminalServiceJSONRPCHandlers(&registry, &impl);
  RegisterHttpClientServiceJSONRPCHandlers(&registry, &impl);

  // The generated pool holds the descriptors of the linked-in generated message files, including
  // the seven services looked up below.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  size_t methods = 0;
  for (const char* name : {"WorkspaceService", "GitService", "PromptService", "HarnessService",
                           "PortForwardService", "TerminalService", "HttpClientService"}) {
    const auto* service = pool->FindServiceByName(std::string("wexlam.dev.agent.v1.") + name);
    ASSERT_NE(service, nullptr) << name;
    // i walks one service's methods while methods keeps counting across all seven services.
    for (int i = 0; i < service->method_count(); ++i, ++methods) {
      const auto* method = service->method(i);
      const std::string full = service->full_name() + "/" + method->name();
      const jsonrpc::MethodHandler* handler = registry.Find(full);
      ASSERT_NE(handler, nullptr) << full;
      impl.received.clear();
      // An empty JSON object decodes to a default request, so every handler should accept it and
      // reach the implementation.
      jsonrpc::HandlerResult result = (*handler)(runtime::Background(), "{}");
      ASSERT_TRUE(result.has_value()) << full;
      ASSERT_NE(result->get(), nullptr) << full;
      // Proves the handler decoded into the schema's input type; for methods taking Empty the
      // expected name is "google.protobuf.Empty".
      EXPECT_EQ(impl.received, method->input_type()->full_name()) << full;
      EXPECT_EQ((*result)->GetDescriptor()->full_name(), method->output_type()->full_name()) << full;
    }
  }
  // Equal counts mean nothing is registered beyond the schema's methods of these services.
  EXPECT_EQ(registry.Size(), methods);
  // Pins the total so that adding or removing a schema method has to be acknowledged here.
  EXPECT_EQ(methods, 29u);
  // Declared in the schema, not served.
  ASSERT_NE(v1::AccountSettings::descriptor()->file()->FindServiceByName("AccountService"), nullptr);
  // AccountService exists in the schema file (checked above) but no registration covers it.
  EXPECT_FALSE(registry.Has("wexlam.dev.agent.v1.AccountService/GetSettings"));
}

}  // namespace
}  // namespace wexlam::apigen
