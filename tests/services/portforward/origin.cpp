/*
 * Runs a test web server on a background thread. A WebSocket echo answers exact /ws, and every
 * other path goes through Serve, which records the request target under the shared mutex and
 * builds the reply from the path. The route captures the Seen record through a shared_ptr, so
 * Targets reads the same list that the server thread writes to.
 */
#include "tests/services/portforward/origin.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "internal/httpserve/stream_route.h"
#include "internal/ioutils/digest.h"
#include "tests/support/tcp_peer.h"

namespace wexlam::testing {

namespace {

namespace http = boost::beast::http;

std::string str(boost::beast::string_view v) { return std::string(v.data(), v.size()); }

bool Serve(httpserve::StreamRequest& r, Origin::Seen& seen) {
  // Removing the body limit lets /upload take bodies of any size.
  r.parser.body_limit(boost::none);
  boost::system::error_code ec;
  http::read(r.socket, r.buffer, r.parser, ec);
  if (ec) return false;
  auto& req = r.parser.get();
  const std::string target = str(req.target());
  {
    // The lock is held only for the push, so Targets can be read while requests are being served.
    std::lock_guard lock(seen.mu);
    seen.targets.push_back(target);
  }
  // 11 is Beast's encoding of HTTP/1.1.
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "text/plain");
  if (target.starts_with("/redirect?")) {
    res.result(http::status::found);
    res.set(http::field::location, target.substr(std::string("/redirect?").size()));
    res.set(http::field::set_cookie, "session=abc; Path=/");
  } else if (target == "/page") {
    // What a development server's page does for hot reload: open a
    // WebSocket next to itself and show what comes back.
    res.set(http::field::content_type, "text/html");
    res.body() =
        "<!doctype html><html><body><p id=\"out\">waiting</p><script>"
        "const ws = new WebSocket(location.href.replace(/^http/, 'ws').replace(/page$/, 'ws'));"
        "ws.onopen = () => ws.send('reload?');"
        "ws.onmessage = (e) => { fetch('done?' + encodeURIComponent(e.data)); };"
        "ws.onerror = () => { document.getElementById('out').textContent = 'socket failed'; };"
        "</script></body></html>";
  } else if (target == "/big") {
    res.body() = PatternBytes(kBigBytes, 3);
  } else if (target == "/upload") {
    res.body() = std::to_string(req.body().size()) + " " + ioutils::Sha1Hex(req.body());
  } else {
    std::string head = "target: " + target + "\n";
    for (const auto& f : req) head += str(f.name_string()) + ": " + str(f.value()) + "\n";
    res.body() = head;
  }
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  http::write(r.socket, res, ec);
  // A true return tells the route to read another request on the same connection, and it is given
  // only when the write succeeded and the client asked for keep-alive.
  return !ec && req.keep_alive();
}

}  // namespace

Origin::Origin(const std::string& host) : server_(std::make_shared<const runtime::Logger>()) {
  server_.HandleExact("/ws", [](httpserve::Exchange& ex) {
    auto ws = ex.UpgradeWebSocket(1 << 20);
    if (!ws) return;
    // The echo loop ends when a read returns nothing or a write fails.
    while (auto m = (*ws)->Read()) {
      if (!(*ws)->Write(m->text, "echo:", m->data)) break;
    }
  });
  server_.HandleStreamPrefix("/", [seen = seen_](httpserve::StreamRequest& r) { return Serve(r, *seen); });
  EXPECT_TRUE(server_.Listen(host, 0));
  // The destructor closes the server before joining, so Serve returns and the join does not block.
  thread_ = std::thread([this] { (void)server_.Serve(); });
}

std::vector<std::string> Origin::Targets() const {
  std::lock_guard lock(seen_->mu);
  return seen_->targets;
}

Origin::~Origin() {
  server_.Close();
  thread_.join();
}

}  // namespace wexlam::testing
