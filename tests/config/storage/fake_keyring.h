// An in-memory stand-in for the system keyring.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "config/storage/keyring.h"

namespace wexlam::testenv {

// An in-memory keyring that can be switched off, like a session without a
// Secret Service.
class FakeKeyring final : public storage::Keyring {
 public:
  bool available = true;
  // Delete answers with an error and keeps the entry (a locked keyring).
  bool deleteFails = false;
  std::map<std::pair<std::string, std::string>, std::string> entries;

  runtime::Status Set(std::string_view service, std::string_view user,
                      std::string_view secret) override {
    if (!available) return runtime::Fail(Unavailable());
    entries[{std::string(service), std::string(user)}] = secret;
    return runtime::Ok();
  }
  runtime::Result<std::string> Get(std::string_view service, std::string_view user) override {
    if (!available) return runtime::Fail(Unavailable());
    auto it = entries.find({std::string(service), std::string(user)});
    if (it == entries.end()) return runtime::Fail(storage::ErrKeyringNotFound);
    return it->second;
  }
  runtime::Status Delete(std::string_view service, std::string_view user) override {
    if (!available) return runtime::Fail(Unavailable());
    if (deleteFails) return runtime::Fail(runtime::NewError("keyring is locked"));
    if (entries.erase({std::string(service), std::string(user)}) == 0) {
      return runtime::Fail(storage::ErrKeyringNotFound);
    }
    return runtime::Ok();
  }

 private:
  static runtime::Error Unavailable() { return runtime::NewError("no secret service"); }
};

}  // namespace wexlam::testenv
