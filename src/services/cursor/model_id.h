// Cursor model ids in their two forms. The tool's ACP sessions report model
// specifications with bracketed parameters ("gpt-5.2[reasoning=high,fast=true]")
// while its command line takes flat ids ("gpt-5.2-high-fast").
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace wexlam::cursor {

struct ACPModelSpec {
  std::string base;
  std::map<std::string, std::string> parameters;
};

// Splits "base[k=v,...]" into its base and parameters. Text without a "["
// before the last "]" is all base; pieces without "=" are ignored; a later
// key replaces an earlier one; everything is trimmed.
ACPModelSpec parseACPModelSpec(std::string_view id);

// The command-line id for an ACP model specification. Ids without
// parameters pass through trimmed; unknown bases keep their parameters (only
// an empty "[]" is dropped).
std::string translateACPModelID(std::string_view id);

}  // namespace wexlam::cursor
