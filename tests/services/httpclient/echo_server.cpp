/*
 * Serves fixed HTTP/1.1 answers for tests from a listener started on port 0. Each connection goes
 * to serve, which reads the head up to the blank line, then the Content-Length body, counts the
 * request, and picks an answer by path; every answer closes the connection. The /hang path answers
 * nothing and instead counts clients that give up.
 */
#include "tests/services/httpclient/echo_server.h"

#include <chrono>
#include <thread>

namespace wexlam::testing {

using namespace std::chrono_literals;

namespace {

// Every answer sets Content-Length from the body and closes the connection. Each extra header must
// end in \r\n.
std::string answer(int status, const std::string& reason, const std::string& body,
                   const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

// Matching "\r\ncontent-length:" in a lowercased copy skips the request line and ignores case. 17
// is that pattern's length, and stoul skips the spaces after the colon. No such header means no
// body.
size_t contentLength(const std::string& head) {
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::stoul(head.substr(at + 17));
}

}  // namespace

const std::string& EchoServer::BinaryBody() {
  // The length is given because the body holds a NUL byte that would otherwise end the literal
  // early.
  static const std::string body("\x89PNG\r\n\x1a\n\x00\xff\xfe text", 16);
  return body;
}

EchoServer::EchoServer() {
  listener_ = TcpListener::Start(0, [this](TcpConn& conn) { serve(conn); });
}

void EchoServer::serve(TcpConn& conn) {
  std::string request;
  size_t headEnd = std::string::npos;
  while ((headEnd = request.find("\r\n\r\n")) == std::string::npos) {
    auto got = conn.ReadSome(64 * 1024, 5s);
    if (!got || got->empty()) return;
    request += *got;
  }
  // headEnd + 2 keeps the last header's \r\n so the pattern can match it. For example, a head
  // ending at 50 with Content-Length 10 needs 64 bytes in all.
  const size_t want = headEnd + 4 + contentLength(request.substr(0, headEnd + 2));
  while (request.size() < want) {
    auto got = conn.ReadSome(64 * 1024, 5s);
    if (!got || got->empty()) return;
    request += *got;
  }
  ++requests_;
  const size_t sp = request.find(' ');
  const std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);

  std::string out;
  if (path == "/echo") {
    out = answer(200, "OK", request);
  } else if (path == "/see-other") {
    out = answer(303, "See Other", "", "Location: /echo\r\n");
  } else if (path.starts_with("/redirect/")) {
    // Each step redirects one lower: /redirect/2 goes to /redirect/1, then to /redirect/0, which
    // answers "done".
    const int n = std::stoi(path.substr(10));
    out = n == 0 ? answer(200, "OK", "done")
                 : answer(302, "Found", "", "Location: /redirect/" + std::to_string(n - 1) + "\r\n");
  } else if (path.starts_with("/size/")) {
    out = answer(200, "OK", std::string(std::stoul(path.substr(6)), 'a'));
  } else if (path == "/cut") {
    // The two-byte character occupies bytes 262143 and 262144, so a cut after 262144 bytes splits
    // it.
    out = answer(200, "OK", std::string(262143, 'a') + "\xc3\xa9 and more");
  } else if (path == "/binary") {
    out = answer(200, "OK", BinaryBody(), "Content-Type: image/png\r\n");
  } else if (path == "/text") {
    out = answer(200, "OK", "h\xc3\xa9llo \xe2\x9c\x93\n", "Content-Type: text/plain; charset=utf-8\r\n");
  } else if (path == "/headers") {
    out = answer(404, "Not Found", "missing", "x-zeta: z\r\nX-Multi: 1\r\nx-alpha: a\r\nx-multi: 2\r\n");
  } else if (path == "/hang") {
    // Until the client closes its end (or the listener shuts down).
    for (int i = 0; i < 300; ++i) {
      auto got = conn.ReadSome(1, 100ms);
      // An empty read is end of file from the client. Up to 300 reads of 100 ms allow about 30 s
      // before the server gives up without counting.
      if (got && got->empty()) {
        ++abandoned_;
        return;
      }
    }
    return;
  } else {
    out = answer(404, "Not Found", "");
  }
  conn.WriteAll(out);
}

}  // namespace wexlam::testing
