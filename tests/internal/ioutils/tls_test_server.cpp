/*
 * Builds a throwaway CA and a localhost server certificate with the openssl command line, and runs
 * a blocking HTTPS responder that takes one connection at a time on a background thread. TestPki
 * runs its openssl commands inside a TempDir it owns, so the files live as long as the
 * process-wide instance. TlsTestServer binds an OS-chosen loopback port before starting the
 * thread; its destructor sets a stop flag, shuts down any live connection and makes a dummy
 * connection so the blocking accept returns and the loop sees the flag.
 */
#include "tls_test_server.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

namespace wexlam::ioutils::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void run(const std::string& command) {
  // Output is discarded; any nonzero status from the shell throws with the command in the message.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("test certificate generation failed: " + command);
  }
}

}  // namespace

TestPki::TestPki() {
  const std::string d = dir_.Path();
  caCert = d + "/ca.crt";
  serverCert = d + "/server.crt";
  serverKey = d + "/server.key";
  // Unencrypted P-256 keys (-nodes), so neither the server nor the signing step asks for a
  // passphrase.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // A self-signed CA certificate valid for two days.
  run("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + caCert +
      " -days 2 -subj '/CN=ioutils test CA'");
  run("openssl req " + ec + " -keyout " + serverKey + " -out " + d +
      "/server.csr -subj '/CN=localhost'");
  WriteFile(d + "/ext.cnf",
            "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
            "extendedKeyUsage=serverAuth\n");
  // Signs the request with the CA; -CAcreateserial writes its serial file into the same directory.
  run("openssl x509 -req -in " + d + "/server.csr -CA " + caCert + " -CAkey " + d +
      "/ca.key -CAcreateserial -out " + serverCert + " -days 2 -extfile " + d + "/ext.cnf");
}

const TestPki& TestPki::Get() {
  // A function-local static is built once, thread-safely, on first use, and is destroyed at exit
  // together with its TempDir.
  static const TestPki pki;
  return pki;
}

struct TlsTestServer::Impl {
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  // stopping and currentFd are atomic because the destructor reads and writes them from another
  // thread while serve runs.
  std::atomic<bool> stopping{false};
  std::atomic<int> currentFd{-1};
  int port = 0;
  // Declared last, so it is destroyed first among the members and its join would happen before the
  // acceptor and context go away.
  std::jthread thread;

  void serve() {
    while (!stopping) {
      tcp::socket sock(io);
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      // An accept error or the wake-up connection after stop is dropped, and the loop condition
      // decides whether to go on.
      if (ec || stopping) continue;
      // Published so the destructor can shut down a connection blocked in the handshake or read.
      currentFd = sock.native_handle();
      asio::ssl::stream<tcp::socket&> tls(sock, ctx);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) {
        std::string head;
        // Reads only the request head; the fixed answer has Content-Length 2 and Connection:
        // close, and the socket closes when sock leaves scope.
        asio::read_until(tls, asio::dynamic_buffer(head), "\r\n\r\n", ec);
        if (!ec) {
          asio::write(tls,
                      asio::buffer(std::string_view(
                          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")),
                      ec);
        }
      }
      currentFd = -1;
    }
  }
};

TlsTestServer::TlsTestServer(const std::string& certFile, const std::string& keyFile)
    : impl_(std::make_unique<Impl>()) {
  // Asio throws if either file cannot be loaded, before the thread starts.
  impl_->ctx.use_certificate_chain_file(certFile);
  impl_->ctx.use_private_key_file(keyFile, asio::ssl::context::pem);
  // Port 0 lets the OS pick a free port, read back after listen.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The thread starts only after listen, so Port() is valid and connects are queued as soon as the
  // constructor returns.
  impl_->thread = std::jthread([this] { impl_->serve(); });
}

TlsTestServer::~TlsTestServer() {
  impl_->stopping = true;
  // Unblock a connection in progress, then the accept.
  int fd = impl_->currentFd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  boost::system::error_code ec;
  tcp::socket wake(impl_->io);
  // The dummy connection makes the blocking accept return so serve sees stopping and exits; its
  // error is ignored.
  wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  impl_->thread.join();
}

int TlsTestServer::Port() const { return impl_->port; }

int UnusedPort() {
  asio::io_context io;
  // Binding port 0 learns a free port; closing the acceptor leaves nothing listening there.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int port = a.local_endpoint().port();
  a.close();
  return port;
}

}  // namespace wexlam::ioutils::testing
