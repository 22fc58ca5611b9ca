// The hashes of keys that come from the wire (LSA keys, router ids, Link
// State IDs, area ids, addresses, next hops, prefixes in small maps), for
// the tables that grow with what neighbours announce. A neighbour chooses those keys: under a fixed, public function
// it could choose keys that all land in one bucket or one probe run, and
// every lookup would walk them all. So the functions here take a seed
// that the process draws once, at its first hash, from the kernel's random
// source (getrandom(2)): nobody outside the process knows which keys share
// a slot, and every table of the process agrees on each key's hash.
//
// Both are built on multiply-shift and end the same way: a 64-bit word's
// high half folded onto its low half, times a random odd word, and the top
// bits. Products alone lay keys in arithmetic progression (router ids or
// addresses one after the other, say) on a lattice, which for some seeds
// gathers them: over a thousand such keys in a table of prime bucket
// count, one seed in a hundred gave lookups three times the mean walk.
// The fold breaks the lattice up.
// - `hash32`, of a key of up to three 32-bit words, for tables of
//   buckets: the sum of each word times a random 64-bit word, plus one
//   more, then the end above to 32 bits. Two distinct keys get the same
//   hash with probability under 2^-30, whatever the keys.
// - `SlotMix::slot`, of a 64-bit hash into a table of 2^bits slots (open
//   addressing), for base::ProbeTable once keys crowd its fixed mix: the
//   hash times a random odd word, then the end above to `bits` bits. Two
//   distinct hashes share a slot with probability at most 2^(1-bits).
#pragma once

#include <array>
#include <cstdint>

namespace base {

// The two odd multipliers of `slot`: a table holds them by value, so that
// finding a home slot follows no pointer.
struct SlotMix {
  std::array<std::uint64_t, 2> mul{1, 1};

  // The slot of `hash` among 2^bits (1 to 63).
  std::uint64_t slot(std::uint64_t hash, unsigned bits) const {
    const std::uint64_t h = hash * mul[0];
    return ((h ^ (h >> 32)) * mul[1]) >> (64 - bits);
  }
};

struct WireSeed {
  SlotMix slot_mix;
  // The multipliers of `hash32`, one per key word, then the word added,
  // and the odd multiplier after the fold.
  std::array<std::uint64_t, 4> words{};
  std::uint64_t hash_mul = 1;

  // A seed drawn from the kernel's random source; fatal (exit 101) when
  // there is none.
  static WireSeed draw();
  // The seed made of seven random words (tests choose theirs).
  static WireSeed from(const std::array<std::uint64_t, 7>& random);

  std::uint32_t hash32(std::uint32_t a, std::uint32_t b = 0, std::uint32_t c = 0) const {
    const std::uint64_t v = words[0] * a + words[1] * b + words[2] * c + words[3];
    return static_cast<std::uint32_t>(((v ^ (v >> 32)) * hash_mul) >> 32);
  }
};

// This process's seed, drawn at the first call.
inline const WireSeed& wire_seed() {
  static const WireSeed seed = WireSeed::draw();
  return seed;
}

}  // namespace base
