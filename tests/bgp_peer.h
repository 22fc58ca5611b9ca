// The peer's side of a BGP connection in tests: raw messages built byte by
// byte, and bounded reads and writes on the peer's socket.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/fd.h"

namespace testutil::bgp_peer {

using Bytes = std::vector<std::uint8_t>;
using quarnrtd::Fd;

// How long any wait for the other side lasts.
inline constexpr int WAIT_MS = 3000;

// A message header: the all-ones marker, `len`, `type`.
inline Bytes hdr(std::uint16_t len, std::uint8_t type) {
  Bytes b(16, 0xFF);
  b.insert(b.end(), {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), type});
  return b;
}

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline bool wait_readable(int fd, int ms = WAIT_MS) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

inline void send_all(const Fd& s, const Bytes& b) {
  ASSERT_EQ(::send(s.get(), b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

// Exactly `n` bytes, waiting at most WAIT_MS for each piece.
inline Bytes read_n(const Fd& s, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n && wait_readable(s.get())) {
    const ssize_t k = ::recv(s.get(), out.data() + got, n - got, 0);
    if (k <= 0) break;
    got += static_cast<std::size_t>(k);
  }
  out.resize(got);
  return out;
}

// The peer's end reports end of data with nothing before it: our side has
// closed.
inline bool sees_eof(const Fd& s) {
  if (!wait_readable(s.get())) return false;
  char c;
  return ::recv(s.get(), &c, 1, MSG_DONTWAIT) == 0;
}

}  // namespace testutil::bgp_peer
