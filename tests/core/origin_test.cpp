// The Origin rule of the /ws route.
#include <gtest/gtest.h>

#include "core/server.h"

namespace wexlam::core {
namespace {

TEST(WebsocketOriginTest, OriginMustNameThisMachine) {
  struct Case {
    std::optional<std::string_view> origin, host;
    bool allowed;
  } cases[] = {
      {std::nullopt, "evil.example", true},  // not a browser
      {"http://127.0.0.1:17080", "127.0.0.1:17080", true},
      {"http://LOCALHOST:17080", "localhost:17080", true},
      {"http://127.1.2.3", "127.1.2.3", true},
      {"http://[::1]:17080", "[::1]:17080", true},
      {"http://[::ffff:127.0.0.1]:1", "[::ffff:127.0.0.1]:1", true},
      // A name rebound to 127.0.0.1: Origin and Host agree, but they name
      // another site.
      {"http://rebound.example:17080", "rebound.example:17080", false},
      {"http://10.0.0.5:17080", "10.0.0.5:17080", false},
      {"http://localhost.evil.example", "localhost.evil.example", false},
      {"http://evil.example", "127.0.0.1:17080", false},
      {"http://127.0.0.1:1", "127.0.0.1:2", false},
      {"null", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OriginAllowed(c.origin, c.host), c.allowed)
        << c.origin.value_or("(none)") << " / " << c.host.value_or("(none)");
  }
}

}  // namespace
}  // namespace wexlam::core
