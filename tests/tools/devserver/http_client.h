// A small libcurl client for the server tests.
#pragma once

#include <curl/curl.h>

#include <map>
#include <string>
#include <vector>

namespace wexlam::devserver::testing {

struct HttpResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"
  std::string caFile;                // extra trusted CA for https
  bool pathAsIs = false;             // send "..", "." segments unchanged
};

HttpResult Fetch(const HttpRequest& req);

}  // namespace wexlam::devserver::testing
