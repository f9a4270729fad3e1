// Byte mover for bench/stream_throughput.sh, the same on both paths it
// compares (plain loopback TCP and the relayed stream):
//
//   stream_bench sink [port]          listens on a loopback port (default: a
//                                     free one), prints
//                                     "port <n>", then serves connections one
//                                     at a time: reads an 8-byte big-endian
//                                     length, counts that many bytes, answers
//                                     "done" and closes.
//   stream_bench source <port> <bytes> [--socks <host> <port>]
//                                     connects (optionally asks a SOCKS5
//                                     server on the stream to CONNECT to the
//                                     sink), sends the length and the bytes in
//                                     256 KiB writes, waits for "done", and
//                                     prints the seconds from first byte to
//                                     answer.
//
// The answer comes back on the same connection, so the time covers the
// delivery of the last byte, not only its hand-over to the kernel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/byte_io.h"

namespace {

using wexlam::bench::Die;
using wexlam::bench::kChunk;
using wexlam::bench::ReadFull;
using wexlam::bench::WriteFull;

int Sink(int port) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (::listen(lfd, 16) != 0) Die("listen");
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("port %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  std::vector<char> buf(kChunk);
  for (;;) {
    const int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    unsigned char head[8];
    if (ReadFull(fd, head, sizeof head)) {
      uint64_t want = 0;
      for (unsigned char b : head) want = want << 8 | b;
      uint64_t got = 0;
      while (got < want) {
        const ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r <= 0) break;
        got += static_cast<uint64_t>(r);
      }
      if (got == want) WriteFull(fd, "done", 4);
    }
    ::close(fd);
  }
}

int Source(int port, uint64_t bytes, const char* socksHost, int socksPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (socksHost != nullptr) {
    // No authentication, then CONNECT to an IPv4 address.
    unsigned char hello[3] = {5, 1, 0}, choice[2];
    if (!WriteFull(fd, hello, 3) || !ReadFull(fd, choice, 2) || choice[1] != 0) Die("socks5 greeting");
    unsigned char req[10] = {5, 1, 0, 1};
    if (::inet_pton(AF_INET, socksHost, req + 4) != 1) Die("socks5 host");
    req[8] = static_cast<unsigned char>(socksPort >> 8);
    req[9] = static_cast<unsigned char>(socksPort & 0xff);
    unsigned char rep[10];
    if (!WriteFull(fd, req, sizeof req) || !ReadFull(fd, rep, sizeof rep) || rep[1] != 0) Die("socks5 connect");
  }
  std::vector<char> buf(kChunk, 'x');
  const auto start = std::chrono::steady_clock::now();
  unsigned char head[8];
  for (int i = 0; i < 8; ++i) head[i] = static_cast<unsigned char>(bytes >> (56 - 8 * i));
  if (!WriteFull(fd, head, sizeof head)) Die("write");
  for (uint64_t sent = 0; sent < bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - sent));
    if (!WriteFull(fd, buf.data(), n)) Die("write");
    sent += n;
  }
  char answer[4];
  if (!ReadFull(fd, answer, sizeof answer) || std::memcmp(answer, "done", 4) != 0) {
    std::fprintf(stderr, "no answer from the sink\n");
    return 1;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f\n", secs);
  ::close(fd);
  return 0;
}

int Listen(int port, sockaddr_in& addr) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (::listen(lfd, 16) != 0) Die("listen");
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  return lfd;
}

// Copies from `from` to `to` until the end of the stream, then half-closes.
void Pipe(int from, int to) {
  std::vector<char> buf(kChunk);
  for (;;) {
    const ssize_t r = ::read(from, buf.data(), buf.size());
    if (r <= 0 || !WriteFull(to, buf.data(), static_cast<size_t>(r))) break;
  }
  ::shutdown(to, SHUT_WR);
}

int Forward(int targetPort) {
  sockaddr_in addr{};
  const int lfd = Listen(0, addr);
  std::printf("port %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int in = ::accept(lfd, nullptr, nullptr);
    if (in < 0) continue;
    const int out = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(targetPort));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(out, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) Die("connect");
    const int one = 1;
    ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread up(Pipe, in, out);
    Pipe(out, in);
    up.join();
    ::close(in);
    ::close(out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "sink") == 0) return Sink(argc >= 3 ? std::atoi(argv[2]) : 0);
  if (argc >= 4 && std::strcmp(argv[1], "source") == 0) {
    const char* socksHost = nullptr;
    int socksPort = 0;
    if (argc == 7 && std::strcmp(argv[4], "--socks") == 0) {
      socksHost = argv[5];
      socksPort = std::atoi(argv[6]);
    }
    return Source(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10), socksHost, socksPort);
  }
  if (argc == 3 && std::strcmp(argv[1], "forward") == 0) return Forward(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: stream_bench sink | source <port> <bytes> [--socks <host> <port>] | forward <port>\n");
  return 2;
}
