// The seed of the hashes of keys from the wire (see wire_hash.h).
#include "base/src/wire_hash.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/src/fatal.h"

namespace base {

WireSeed WireSeed::draw() {
  std::array<std::uint64_t, 7> random{};
  auto* at = reinterpret_cast<unsigned char*>(random.data());
  std::size_t left = sizeof(random);
  while (left > 0) {
    // Blocks only until the kernel's pool is first ready; a signal may cut
    // a read short.
    const ssize_t n = getrandom(at, left, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fatal(std::string("getrandom: ") + (n < 0 ? std::strerror(errno) : "no bytes"));
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return from(random);
}

WireSeed WireSeed::from(const std::array<std::uint64_t, 7>& random) {
  WireSeed s;
  s.slot_mix.mul = {random[0] | 1, random[1] | 1};
  for (std::size_t i = 0; i < s.words.size(); ++i) s.words[i] = random[i + 2];
  s.hash_mul = random[6] | 1;
  return s;
}

}  // namespace base
