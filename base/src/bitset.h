// A byte of named flag bits. The text form joins the names of the set bits,
// in their declared order, with " | "; the empty set shows its own name.
//
//   struct RouterClassTag {
//     static constexpr std::array<base::BitName, 3> names{{{0x01, "IR"}, {0x02, "ABR"}, {0x04, "ASBR"}}};
//     static constexpr std::string_view empty = "EMPTY";
//   };
//   using RouterClass = base::NamedBits<RouterClassTag>;
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base {

// `bit` is wide enough for any Bits type a set may use (epoll's are 32 bits).
struct BitName {
  std::uint64_t bit;
  std::string_view name;
};

template <class Tag, class Bits = std::uint8_t>
class NamedBits {
 public:
  using bits_type = Bits;
  constexpr NamedBits() = default;
  constexpr explicit NamedBits(Bits b) : bits_(b) {}
  static constexpr NamedBits from_bits_retain(Bits b) { return NamedBits(b); }
  static constexpr NamedBits empty_set() { return NamedBits(0); }

  constexpr Bits bits() const { return bits_; }
  constexpr bool is_empty() const { return bits_ == 0; }
  constexpr bool contains(NamedBits o) const { return (bits_ & o.bits_) == o.bits_; }
  constexpr bool intersects(NamedBits o) const { return (bits_ & o.bits_) != 0; }
  constexpr void insert(NamedBits o) { bits_ |= o.bits_; }
  constexpr void remove(NamedBits o) { bits_ &= static_cast<Bits>(~o.bits_); }
  constexpr void set(NamedBits o, bool on) { on ? insert(o) : remove(o); }
  constexpr NamedBits operator|(NamedBits o) const { return NamedBits(bits_ | o.bits_); }
  constexpr NamedBits operator&(NamedBits o) const { return NamedBits(bits_ & o.bits_); }
  constexpr bool operator==(const NamedBits&) const = default;

  // Names of the set bits in declared order joined by `sep`; "" when none.
  std::string join(std::string_view sep) const {
    std::string out;
    for (const auto& n : Tag::names) {
      if ((bits_ & n.bit) == n.bit && n.bit != 0) {
        if (!out.empty()) out.append(sep);
        out.append(n.name);
      }
    }
    return out;
  }
  // Text (and diagnostic) form: "IR | ABR", or the empty set's name.
  std::string text() const {
    std::string s = join(" | ");
    return s.empty() ? std::string(Tag::empty) : s;
  }
  void debug_fmt(std::string& out) const { out.append(text()); }

 private:
  Bits bits_ = 0;
};

}  // namespace base

template <class Tag, class Bits>
struct fmt::formatter<base::NamedBits<Tag, Bits>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const base::NamedBits<Tag, Bits>& b, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(b.text(), ctx);
  }
};
