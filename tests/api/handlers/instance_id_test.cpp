/*
 * Builds 50 WexlamDevService objects with the same arguments and checks that each reports a
 * backend instance id of exactly eight lowercase hex digits, and that no two of the 50 ids repeat.
 */
#include <set>

#include <gtest/gtest.h>

#include "api/handlers/wexlam_dev_service.h"

namespace wexlam::handlers {
namespace {

TEST(BackendInstanceIDTest, EightLowerHexDigitsAndNewForEveryService) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    WexlamDevService service(std::make_shared<runtime::Logger>(), {}, "/tmp", "", "");
    const std::string& id = service.BackendInstanceID();
    ASSERT_EQ(id.size(), 8u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // 32 random bits: 50 services in a row share no id.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace wexlam::handlers
