/*
 * Helpers shared by the generated handler templates: one shortens a full schema method name into
 * the label used to wrap handler errors, and the other aborts registration early when its registry
 * or implementation pointer is missing.
 */
#include "api/gen/unary_handler.h"

#include <fmt/format.h>

#include "internal/runtime/panic.h"

namespace wexlam::apigen::detail {

std::string MethodLabel(std::string_view methodName) {
  constexpr std::string_view kPackagePrefix = "wexlam.dev.agent.v1.";
  std::string_view rest = methodName;
  if (rest.starts_with(kPackagePrefix)) rest.remove_prefix(kPackagePrefix.size());
  std::string label(rest);
  // Only the first slash is replaced, so "a/b/c" gives "a.b/c". A name without the package prefix
  // is kept whole, so "Other.Svc/Call" gives "Other.Svc.Call".
  if (const size_t slash = label.find('/'); slash != std::string::npos) label[slash] = '.';
  return label;
}

void RequireNonNil(std::string_view function, const jsonrpc::Registry* registry, const void* impl) {
  if (registry == nullptr) runtime::Panic(fmt::format("{} requires a non-nil registry", function));
  if (impl == nullptr) runtime::Panic(fmt::format("{} requires a non-nil implementation", function));
}

}  // namespace wexlam::apigen::detail
