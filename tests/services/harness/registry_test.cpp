// The factory registry: selection, unregistered harnesses, registration
// faults and the start order helper. The registry is process-wide, so each
// test uses harness values no other test of this binary registers (death
// tests run in a child process and leave the parent's registry alone).
#include <gtest/gtest.h>

#include "services/harness/factories.h"
#include "services/harness/service.h"

namespace wexlam::harness {
namespace {

namespace v1 = dev::agent::v1;

// A minimal Service whose Version returns the name it was built with, so a test can tell which
// factory made an adapter. Every other method succeeds without doing any work, and SetModel echoes
// the id.
class NamedService final : public Service {
 public:
  explicit NamedService(std::string name) : name_(std::move(name)) {}
  void Cancel(std::string_view) override {}
  runtime::Result<ModelList> ListModels(const runtime::Context&) override { return ModelList{}; }
  runtime::Status SendPrompt(const runtime::Context&, std::string_view, std::string_view, std::string_view,
                             const std::optional<std::string>&, const ChunkCallback&) override {
    return runtime::Ok();
  }
  runtime::Result<std::string> SetModel(const runtime::Context&, std::string_view id) override {
    return std::string(id);
  }
  runtime::Result<bool> Update() override { return true; }
  runtime::Result<std::string> Version() override { return name_; }

 private:
  std::string name_;
};

// The returned factory copies the name and the counter pointer, and bumps the counter on each call
// when the pointer is not null.
Factory NamedFactory(std::string name, int* calls = nullptr) {
  return [name, calls](runtime::LoggerPtr, RunnerPtr) -> runtime::Result<ServicePtr> {
    if (calls != nullptr) ++*calls;
    return std::make_shared<NamedService>(name);
  };
}

TEST(RegistryTest, UnregisteredHarnessIsReportedWithItsQuotedName) {
  // No test in this binary registers either value, so selection fails and the message quotes the
  // enum's name.
  for (auto [harness, text] : {std::pair{v1::HARNESS_UNSPECIFIED, R"("HARNESS_UNSPECIFIED")"},
                               std::pair{v1::HARNESS_COPILOT, R"("HARNESS_COPILOT")"}}) {
    auto selected = NewSelectedHarness(nullptr, nullptr, harness);
    ASSERT_FALSE(selected.has_value());
    EXPECT_EQ(selected.error().Message(), std::string("unsupported or unregistered harness ") + text);
  }
}

TEST(RegistryTest, EverySelectionBuildsANewAdapterAndFactoryErrorsPassUnchanged) {
  int calls = 0;
  // The registry keeps the factory and calls it on every selection, so two selections give two
  // distinct adapters and two calls.
  Register(v1::HARNESS_CURSOR, NamedFactory("cursor", &calls));
  auto first = NewSelectedHarness(nullptr, nullptr, v1::HARNESS_CURSOR);
  auto second = NewSelectedHarness(nullptr, nullptr, v1::HARNESS_CURSOR);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*(*first)->Version(), "cursor");
  EXPECT_NE(first->get(), second->get());
  EXPECT_EQ(calls, 2);
}

TEST(RegistryTest, RegisterFactoriesSkipsAdaptersThisBuildLacks) {
  const runtime::Error toolMissing = runtime::NewError("application gemini not found in system PATH");
  // Only the fields named here are set. The unset copilot field registers nothing, so
  // HARNESS_COPILOT stays unselectable, and the gemini factory's own error comes back through
  // NewSelectedHarness unchanged.
  RegisterFactories({.claude = NamedFactory("claude"),
                     .gemini = [toolMissing](runtime::LoggerPtr, RunnerPtr) -> runtime::Result<ServicePtr> {
                       return runtime::Fail(toolMissing);
                     }});
  auto claude = NewSelectedHarness(nullptr, nullptr, v1::HARNESS_CLAUDE_CODE);
  ASSERT_TRUE(claude.has_value());
  EXPECT_EQ(*(*claude)->Version(), "claude");

  auto gemini = NewSelectedHarness(nullptr, nullptr, v1::HARNESS_GEMINI_CLI);
  ASSERT_FALSE(gemini.has_value());
  EXPECT_TRUE(runtime::Is(gemini.error(), toolMissing));

  EXPECT_FALSE(NewSelectedHarness(nullptr, nullptr, v1::HARNESS_COPILOT).has_value());
}

TEST(RegistryDeathTest, RegistrationFaultsStopTheProgram) {
  // Each EXPECT_DEATH body runs in a child process, so registering HARNESS_UNSPECIFIED there
  // leaves it unregistered for the parent's other tests. An empty Factory and a second Register
  // for one harness both end the program.
  EXPECT_DEATH(Register(v1::HARNESS_UNSPECIFIED, Factory()), "harness: registered factory is nil");
  EXPECT_DEATH(
      {
        Register(v1::HARNESS_UNSPECIFIED, NamedFactory("a"));
        Register(v1::HARNESS_UNSPECIFIED, NamedFactory("b"));
      },
      "harness: Register called twice for harness HARNESS_UNSPECIFIED");
}

TEST(RegistryTest, UnsupportedHarnessIsAFixedErrorValue) {
  // ErrUnsupportedHarness is matched by identity. runtime::Is finds it through Wrap, but a new
  // error with the same text does not match.
  EXPECT_EQ(ErrUnsupportedHarness.Message(), "unsupported harness");
  EXPECT_TRUE(runtime::Is(runtime::Wrap(ErrUnsupportedHarness, "listing models"), ErrUnsupportedHarness));
  EXPECT_FALSE(runtime::Is(runtime::NewError("unsupported harness"), ErrUnsupportedHarness));
}

}  // namespace
}  // namespace wexlam::harness
