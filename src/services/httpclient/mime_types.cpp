// The extension -> MIME type table: /etc/mime.types when the system has it,
// then a few common types built in.
#include <fstream>
#include <map>
#include <sstream>

#include "internal/runtime/quote.h"
#include "services/httpclient/body.h"

namespace wexlam::httpclient {

namespace {

constexpr const char* kSystemTable = "/etc/mime.types";

// Only a "text/" type with no charset parameter gains "; charset=utf-8": "text/css" becomes
// "text/css; charset=utf-8", while "image/png" and "text/plain; charset=latin1" stay as they are.
std::string withTextCharset(std::string type) {
  if (type.starts_with("text/") && type.find("charset=") == std::string::npos) type += "; charset=utf-8";
  return type;
}

std::map<std::string, std::string> loadTable() {
  std::map<std::string, std::string> table{
      {".avif", "image/avif"},      {".css", "text/css"},        {".gif", "image/gif"},
      {".htm", "text/html"},        {".html", "text/html"},      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},       {".js", "text/javascript"},  {".json", "application/json"},
      {".mjs", "text/javascript"},  {".pdf", "application/pdf"}, {".png", "image/png"},
      {".svg", "image/svg+xml"},    {".wasm", "application/wasm"}, {".webp", "image/webp"},
      {".xml", "text/xml"},
  };
  // If the system file cannot be opened, no line is read and only the built-in entries remain; a
  // system entry replaces a built-in one for the same extension, and a later line replaces an
  // earlier one.
  std::ifstream in(kSystemTable);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type, ext;
    // Skips blank lines and comment lines; every further word is an extension, up to a trailing
    // comment.
    if (!(fields >> type) || type.starts_with('#')) continue;
    while (fields >> ext) {
      if (ext.starts_with('#')) break;
      table["." + ext] = type;
    }
  }
  // Applied after the merge, so types from the system file get the charset too.
  for (auto& [ext, type] : table) type = withTextCharset(type);
  return table;
}

}  // namespace

std::string TypeByExtension(std::string_view fileName) {
  // Built once, on the first call; later changes to the system file are not seen.
  static const std::map<std::string, std::string> table = loadTable();
  // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole name is the base;
  // "a/b.tar.gz" gives ".gz".
  std::string_view base = fileName.substr(fileName.rfind('/') + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  // An exact match first, then the lower-cased extension, so ".PNG" finds ".png".
  if (auto it = table.find(ext); it != table.end()) return it->second;
  if (auto it = table.find(runtime::ToLower(ext)); it != table.end()) return it->second;
  return "";
}

}  // namespace wexlam::httpclient
