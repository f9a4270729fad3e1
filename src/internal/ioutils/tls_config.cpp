#include "internal/ioutils/tls_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "internal/ioutils/files.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/unique_fd.h"

namespace wexlam::ioutils {

namespace detail {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

struct RootCerts {
  std::vector<std::unique_ptr<X509, X509Free>> certs;
};

}  // namespace detail

namespace {

using runtime::Error;
using runtime::Result;
using runtime::Status;

struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Every "CERTIFICATE" block of pem that parses; other blocks (keys, CRLs) and
// unparseable certificates are skipped.
std::vector<std::unique_ptr<X509, detail::X509Free>> parseCertificates(const std::string& pem) {
  std::vector<std::unique_ptr<X509, detail::X509Free>> certs;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return certs;
  for (;;) {
    char* rawName = nullptr;
    char* rawHeader = nullptr;
    unsigned char* rawData = nullptr;
    long len = 0;
    // Stops at the end of the input and at a block that cannot be decoded.
    if (PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &len) != 1) break;
    std::unique_ptr<char, OpenSslFree> name(rawName), header(rawHeader);
    std::unique_ptr<unsigned char, OpenSslFree> data(rawData);
    // Only plain certificate blocks count; blocks with PEM headers are skipped.
    if (std::string_view(name.get()) != "CERTIFICATE" || (header && *header != '\0')) continue;
    const unsigned char* p = data.get();
    X509* cert = d2i_X509(nullptr, &p, len);
    if (cert != nullptr) certs.emplace_back(cert);
  }
  // The end of input leaves "no start line" in this thread's error queue; a
  // later TLS handshake on the thread must not mistake it for its own.
  ERR_clear_error();
  return certs;
}

// Called by curl for each TLS context it sets up, after it has loaded its
// default CA bundle into the context's store.
CURLcode addRootsCallback(CURL*, void* sslCtx, void* userData) {
  const auto* roots = static_cast<const detail::RootCerts*>(userData);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  for (const auto& cert : roots->certs) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      ERR_clear_error();
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  return CURLE_OK;
}

}  // namespace

size_t TlsConfig::ExtraRootCount() const { return roots_ ? roots_->certs.size() : 0; }

Status TlsConfig::AddRootsTo(X509_STORE* store) const {
  if (!roots_) return runtime::Ok();
  for (const auto& cert : roots_->certs) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      ERR_clear_error();
      return runtime::Fail(runtime::NewError("adding CA certificate to the certificate store"));
    }
  }
  return runtime::Ok();
}

Status TlsConfig::ApplyTo(CURL* curl) const {
  auto set = [&](CURLoption opt, auto value) -> Status {
    CURLcode rc = curl_easy_setopt(curl, opt, value);
    if (rc != CURLE_OK) {
      return runtime::Fail(runtime::Errorf("setting TLS options: {}", curl_easy_strerror(rc)));
    }
    return runtime::Ok();
  };
  Status st;
  if (insecure_) {
    if (!(st = set(CURLOPT_SSL_VERIFYPEER, 0L))) return st;
    if (!(st = set(CURLOPT_SSL_VERIFYHOST, 0L))) return st;
  } else {
    if (!(st = set(CURLOPT_SSL_VERIFYPEER, 1L))) return st;
    if (!(st = set(CURLOPT_SSL_VERIFYHOST, 2L))) return st;
  }
  if (roots_) {
    // curl may share one cached certificate store between the transfers of a
    // handle; the extra roots must only ever land in a store of our own.
    if (!(st = set(CURLOPT_CA_CACHE_TIMEOUT, 0L))) return st;
    if (!(st = set(CURLOPT_SSL_CTX_FUNCTION, &addRootsCallback))) return st;
    if (!(st = set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<detail::RootCerts*>(roots_.get()))))) {
      return st;
    }
  }
  return runtime::Ok();
}

Result<TlsConfig> NewTLSConfig(std::string_view caCertPath, bool insecure) {
  TlsConfig config;
  config.insecure_ = insecure;
  std::string path(runtime::TrimSpace(caCertPath));
  if (path.empty()) return config;

  Result<std::string> pem = ReadWholeFile(path);
  if (!pem) {
    return runtime::Fail(runtime::Wrapf(pem.error(), "failed to read CA cert from {}: {}",
                                        runtime::Quote(path), pem.error().Message()));
  }
  auto roots = std::make_shared<detail::RootCerts>();
  roots->certs = parseCertificates(*pem);
  if (roots->certs.empty()) {
    return runtime::Fail(
        runtime::Errorf("failed to parse CA cert from {} (invalid PEM?)", runtime::Quote(path)));
  }
  config.roots_ = std::move(roots);
  return config;
}

}  // namespace wexlam::ioutils
