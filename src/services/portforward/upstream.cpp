#include "services/portforward/upstream.h"

#include <boost/asio/ssl/context.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <openssl/ssl.h>

#include "internal/ioutils/tls_asio.h"
#include "internal/runtime/thread.h"
#include "services/portforward/upstream_conn.h"

namespace wexlam::portforward {

bool UpstreamConn::Reusable() {
  if (buffer.size() != 0) return false;
  if (tls && SSL_pending(tls->native_handle()) > 0) return false;
  // Nothing may be waiting on an idle connection: an end of stream means the
  // target closed it, data would be an answer nobody asked for.
  char b;
  const ssize_t n = ::recv(socket.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

UpstreamPool::UpstreamPool(UpstreamPoolOptions options) : options_(options) {}

UpstreamPool::~UpstreamPool() {
  std::thread reaper;
  {
    runtime::LockGuard lock(mu_);
    closing_ = true;
    reaper.swap(reaper_);
  }
  wake_.notify_all();
  if (reaper.joinable()) reaper.join();
}

std::unique_ptr<UpstreamConn> UpstreamPool::Take(std::string_view forwardID) {
  std::vector<std::unique_ptr<UpstreamConn>> stale;  // closed outside the lock
  std::unique_ptr<UpstreamConn> found;
  {
    runtime::LockGuard lock(mu_);
    auto it = idle_.find(forwardID);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty() && !found) {
      std::unique_ptr<UpstreamConn> c = std::move(list.back());
      list.pop_back();
      if (c->Reusable()) {
        found = std::move(c);
      } else {
        stale.push_back(std::move(c));
      }
    }
    if (list.empty()) idle_.erase(it);
  }
  if (found) found->reused = true;
  return found;
}

void UpstreamPool::Put(std::string_view forwardID, std::unique_ptr<UpstreamConn> conn) {
  std::unique_ptr<UpstreamConn> dropped;  // closed outside the lock
  runtime::LockGuard lock(mu_);
  if (closing_ || options_.maxIdlePerForward == 0) {
    dropped = std::move(conn);
    return;
  }
  if (!reaper_.joinable()) {
    auto t = runtime::StartThread([this] { reapIdle(); });
    if (!t) {
      dropped = std::move(conn);
      return;
    }
    reaper_ = std::move(*t);
  }
  conn->idleSince = runtime::Clock::now();
  auto it = idle_.find(forwardID);
  if (it == idle_.end()) it = idle_.emplace(std::string(forwardID), std::deque<std::unique_ptr<UpstreamConn>>{}).first;
  auto& list = it->second;
  if (list.size() >= options_.maxIdlePerForward) {
    dropped = std::move(conn);
    return;
  }
  list.push_back(std::move(conn));
}

size_t UpstreamPool::IdleCount(std::string_view forwardID) const {
  runtime::LockGuard lock(mu_);
  auto it = idle_.find(forwardID);
  return it == idle_.end() ? 0 : it->second.size();
}

runtime::Result<boost::asio::ssl::context*> UpstreamPool::TlsContext() {
  runtime::LockGuard lock(mu_);
  if (!tls_) {
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    const ioutils::TlsConfig config;  // the system's roots, certificates checked
    if (auto st = ioutils::ConfigureContext(config, ctx); !st) return runtime::Fail(st.error());
    tls_ = std::make_unique<boost::asio::ssl::context>(std::move(ctx));
  }
  return tls_.get();
}

void UpstreamPool::reapIdle() {
  const auto interval = std::max<runtime::Clock::duration>(options_.idleTimeout / 4, std::chrono::milliseconds(10));
  runtime::UniqueLock lock(mu_);
  while (!closing_) {
    wake_.wait_for(lock, interval);
    const auto cutoff = runtime::Clock::now() - options_.idleTimeout;
    std::vector<std::unique_ptr<UpstreamConn>> expired;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      while (!list.empty() && list.front()->idleSince <= cutoff) {
        expired.push_back(std::move(list.front()));
        list.pop_front();
      }
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
    lock.unlock();
    expired.clear();
    lock.lock();
  }
  idle_.clear();
}

}  // namespace wexlam::portforward
