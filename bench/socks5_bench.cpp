// Tools for bench/socks5_compare.sh, the same for every SOCKS5 server it
// compares and for the direct path:
//
//   socks5_bench serve [port]       the agent's SOCKS5 server on 127.0.0.1
//                                   (default: a free port); prints "port <n>".
//   socks5_bench target             listens on a free loopback port, prints
//                                   "port <n>", and serves each connection on
//                                   a thread by its first byte:
//                                     'U' + 8-byte length: reads that many
//                                         bytes, answers "done";
//                                     'D' + 8-byte length: sends that many;
//                                     'L': answers one byte.
//   socks5_bench up|down <target port> <bytes> [--socks <port>]
//                                   one bulk copy; prints the seconds.
//   socks5_bench latency <target port> <count> [--socks <port>]
//                                   connect (through the SOCKS5 server:
//                                   greeting, CONNECT, reply), ask for one
//                                   byte and read it, `count` times one after
//                                   the other; prints p50 and p99 in
//                                   microseconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/byte_io.h"
#include "internal/vns/socks5.h"

namespace {

using Clock = std::chrono::steady_clock;
using wexlam::bench::Die;
using wexlam::bench::kChunk;
using wexlam::bench::ReadFull;
using wexlam::bench::WriteFull;

int Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) Die("listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("port %d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  return fd;
}

void ServeTarget(int c) {
  char cmd;
  if (ReadFull(c, &cmd, 1)) {
    if (cmd == 'L') {
      WriteFull(c, "x", 1);
    } else {
      uint64_t be;
      if (ReadFull(c, &be, 8)) {
        uint64_t n = be64toh(be);
        std::vector<char> buf(kChunk, 'b');
        if (cmd == 'U') {
          while (n > 0) {
            const ssize_t r = ::read(c, buf.data(), std::min<uint64_t>(n, buf.size()));
            if (r <= 0) break;
            n -= static_cast<uint64_t>(r);
          }
          WriteFull(c, "done", 4);
        } else {
          while (n > 0) {
            const size_t k = std::min<uint64_t>(n, buf.size());
            if (!WriteFull(c, buf.data(), k)) break;
            n -= k;
          }
        }
      }
    }
  }
  ::close(c);
}

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
  return fd;
}

// A connection to 127.0.0.1:target, through the SOCKS5 server on
// socksPort unless it is 0.
int Open(int target, int socksPort) {
  if (socksPort == 0) return Dial(target);
  int fd = Dial(socksPort);
  unsigned char hello[3] = {5, 1, 0};
  unsigned char choice[2];
  if (!WriteFull(fd, hello, 3) || !ReadFull(fd, choice, 2) || choice[1] != 0) Die("socks5 greeting");
  unsigned char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8),
                           static_cast<unsigned char>(target & 0xff)};
  unsigned char rep[10];
  if (!WriteFull(fd, req, sizeof req) || !ReadFull(fd, rep, sizeof rep) || rep[1] != 0) Die("socks5 connect");
  return fd;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace wexlam;
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) {
    auto listener = vns::ListenTCP("127.0.0.1", argc >= 3 ? std::atoi(argv[2]) : 0);
    if (!listener) {
      std::fprintf(stderr, "%s\n", listener.error().Message().c_str());
      return 1;
    }
    vns::socks5ProxyServer server(std::make_shared<const runtime::Logger>(), std::move(*listener));
    std::printf("port %d\n", server.Port());
    std::fflush(stdout);
    auto st = server.Serve();
    return st ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "target") == 0) {
    const int lfd = Listen();
    for (;;) {
      const int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0) continue;
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread(ServeTarget, c).detach();  // the process is killed when the run ends
    }
  }
  if (argc == 4 || (argc == 6 && std::strcmp(argv[4], "--socks") == 0)) {
    const std::string mode = argv[1];
    const int target = std::atoi(argv[2]);
    const uint64_t n = std::strtoull(argv[3], nullptr, 10);
    const int socksPort = argc == 6 ? std::atoi(argv[5]) : 0;
    if (mode == "up" || mode == "down") {
      const int fd = Open(target, socksPort);
      char head[9] = {mode == "up" ? 'U' : 'D'};
      const uint64_t be = htobe64(n);
      std::memcpy(head + 1, &be, 8);
      std::vector<char> buf(kChunk, 'a');
      const auto start = Clock::now();
      if (!WriteFull(fd, head, sizeof head)) Die("write");
      if (mode == "up") {
        for (uint64_t left = n; left > 0;) {
          const size_t k = std::min<uint64_t>(left, buf.size());
          if (!WriteFull(fd, buf.data(), k)) Die("write");
          left -= k;
        }
        char done[4];
        if (!ReadFull(fd, done, 4)) Die("answer");
      } else {
        for (uint64_t left = n; left > 0;) {
          const ssize_t r = ::read(fd, buf.data(), std::min<uint64_t>(left, buf.size()));
          if (r <= 0) Die("read");
          left -= static_cast<uint64_t>(r);
        }
      }
      std::printf("%.6f\n", Seconds(start));
      ::close(fd);
      return 0;
    }
    if (mode == "latency") {
      std::vector<double> us;
      for (uint64_t i = 0; i < n; ++i) {
        const auto start = Clock::now();
        const int fd = Open(target, socksPort);
        char b;
        if (!WriteFull(fd, "L", 1) || !ReadFull(fd, &b, 1)) Die("first byte");
        us.push_back(Seconds(start) * 1e6);
        ::close(fd);
      }
      std::sort(us.begin(), us.end());
      std::printf("%.1f %.1f\n", us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]);
      return 0;
    }
  }
  std::fprintf(stderr, "usage: see the comment at the top of bench/socks5_bench.cpp\n");
  return 2;
}
