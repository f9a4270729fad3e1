// Methods whose modules (terminals) this
// version of the agent does not have yet: they are registered so that the
// phone sees a clear error instead of "method not found".
#include "api/handlers/wexlam_dev_service.h"

namespace wexlam::handlers {

namespace {
constexpr std::string_view kTerminals = "terminal support";
}  // namespace

runtime::Result<v1::GetTerminalStateResponse> WexlamDevService::GetTerminalState(const runtime::Context&,
                                                                                 const v1::GetTerminalStateRequest&) {
  return runtime::Fail(FeatureNotAvailable(kTerminals));
}
runtime::Result<v1::TerminalTab> WexlamDevService::OpenTerminalTab(const runtime::Context&,
                                                                   const v1::OpenTerminalTabRequest&) {
  return runtime::Fail(FeatureNotAvailable(kTerminals));
}
runtime::Result<google::protobuf::Empty> WexlamDevService::SelectTerminalTab(const runtime::Context&,
                                                                             const v1::SelectTerminalTabRequest&) {
  return runtime::Fail(FeatureNotAvailable(kTerminals));
}
runtime::Result<google::protobuf::Empty> WexlamDevService::ClearTerminalTab(const runtime::Context&,
                                                                            const v1::ClearTerminalTabRequest&) {
  return runtime::Fail(FeatureNotAvailable(kTerminals));
}
runtime::Result<google::protobuf::Empty> WexlamDevService::ResizeTerminalTab(const runtime::Context&,
                                                                             const v1::ResizeTerminalTabRequest&) {
  return runtime::Fail(FeatureNotAvailable(kTerminals));
}
runtime::Result<google::protobuf::Empty> WexlamDevService::CloseTerminalTab(const runtime::Context&,
                                                                            const v1::CloseTerminalTabRequest&) {
  return runtime::Fail(FeatureNotAvailable(kTerminals));
}

}  // namespace wexlam::handlers
