// TLS client configuration shared by the libcurl clients and the Boost.Asio
// (Beast) clients: the system roots plus optional extra CA certificates, or
// no verification at all when the user asked for --insecure.
#pragma once

#include <memory>
#include <string_view>

#include <curl/curl.h>
#include <openssl/types.h>

#include "internal/runtime/error.h"

namespace wexlam::ioutils {

namespace detail {
struct RootCerts;
}

// An immutable value; copies share the parsed certificates.
class TlsConfig {
 public:
  // System roots, certificates verified.
  TlsConfig() = default;

  bool InsecureSkipVerify() const { return insecure_; }
  // Whether extra root certificates were loaded from a CA file.
  bool HasExtraRoots() const { return roots_ != nullptr; }
  size_t ExtraRootCount() const;

  // Configures an easy handle: curl's own system roots stay in place and the
  // extra roots are added to the store of each TLS context curl builds; with
  // InsecureSkipVerify neither the peer nor the host name is checked.
  // This TlsConfig, or a copy of it, must outlive the transfers on `curl`.
  runtime::Status ApplyTo(CURL* curl) const;

  // Adds the extra roots (if any) to an OpenSSL certificate store.
  runtime::Status AddRootsTo(X509_STORE* store) const;

 private:
  friend runtime::Result<TlsConfig> NewTLSConfig(std::string_view caCertPath, bool insecure);
  bool insecure_ = false;
  std::shared_ptr<const detail::RootCerts> roots_;
};

// Builds the configuration. A non-blank caCertPath names a PEM file whose
// certificates are trusted in addition to the system roots; errors:
//   failed to read CA cert from "<path>": <cause>
//   failed to parse CA cert from "<path>" (invalid PEM?)
runtime::Result<TlsConfig> NewTLSConfig(std::string_view caCertPath, bool insecure);

}  // namespace wexlam::ioutils
