// The daemon's one epoll instance and the tags its registrations carry.
//
// Every descriptor is registered level-triggered, for readability (a view
// connection with an answer pending: for writability instead); the kernel's 64-bit user value of each registration
// holds an `EpollUserData` tag, so that a ready event alone says which kind
// of descriptor it is and which interface or peer it belongs to.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/result.h"

namespace quarnrtd {

// ---------------------------------------------------------------- tags

// The kind of a registered descriptor. The enumerator value is the kind's
// index; its code (index + 1) is what travels in the user value.
enum class EpollUserDataType : std::uint8_t {
  IpcStream = 0,
  NetlinkRead = 1,
  NetlinkWrite = 2,
  IpRawOspf = 3,
  TcpBgpConnect = 4,
  TcpBgpListen = 5,
  TcpBgpConnected = 6,
  RestApi = 7,
};

inline constexpr std::uint8_t EPOLL_USER_DATA_TYPE_COUNT = 8;

std::string_view to_string(EpollUserDataType t);
void debug_fmt(std::string& out, EpollUserDataType t);

// The code of a kind: its index plus 1.
constexpr std::uint8_t epoll_user_data_type_code(EpollUserDataType t) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(t) + 1);
}
// The kind of a code from 1 to 8; any other code fails with invalid data
// "Unknown Epoll User Data Type <code>".
base::Result<EpollUserDataType> epoll_user_data_type_from_code(std::uint8_t code);

// The tag of one registration. `data_value` is 0, an interface index or an
// IPv4 address as a host-order number (10.0.0.1 is 167772161), by kind.
struct EpollUserData {
  EpollUserDataType data_type = EpollUserDataType::IpcStream;
  std::uint32_t data_value = 0;

  // code << 32 | data_value.
  constexpr std::uint64_t to_u64() const {
    return (std::uint64_t{epoll_user_data_type_code(data_type)} << 32) | data_value;
  }
  // The code is bits 32..39, the value bits 0..31; bits 40..63 are not
  // examined. An unknown code fails as `epoll_user_data_type_from_code`.
  static base::Result<EpollUserData> try_from_u64(std::uint64_t v);

  // EpollUserData { data_type: IpRawOspf, data_value: 2 }
  void debug_fmt(std::string& out) const;
  bool operator==(const EpollUserData&) const = default;
};

// ---------------------------------------------------------------- events

// The epoll event bits as the kernel delivers them.
class Events {
 public:
  constexpr Events() = default;
  constexpr explicit Events(std::uint32_t bits) : bits_(bits) {}
  constexpr std::uint32_t bits() const { return bits_; }
  constexpr bool contains(std::uint32_t flag) const { return (bits_ & flag) == flag; }
  // The names of the set flags joined by " | " (EPOLLET first), or
  // "(empty)"; bits outside the nine known flags are not shown.
  std::string text() const;
  void debug_fmt(std::string& out) const { out.append(text()); }
  constexpr bool operator==(const Events&) const = default;

 private:
  std::uint32_t bits_ = 0;
};

// One ready or requested event. It is the kernel's own record (12 bytes,
// packed on x86-64), so an array of them is handed to the kernel as is.
// The default constructor leaves it uninitialised on purpose: a wait
// buffer is sized to its room without writing it first.
struct Event {
  struct epoll_event ev;

  Event() noexcept {}  // NOLINT: deliberately uninitialised
  Event(Events events, std::uint64_t data) noexcept {
    ev.events = events.bits();
    ev.data.u64 = data;
  }
  Events events() const { return Events(ev.events); }
  std::uint64_t data() const { return ev.data.u64; }

  // Event { events: EPOLLIN, data: 4294967296 }
  void debug_fmt(std::string& out) const;
};
static_assert(sizeof(Event) == sizeof(struct epoll_event));
static_assert(std::is_standard_layout_v<Event>);
#if defined(__x86_64__)
static_assert(sizeof(Event) == 12, "the x86-64 kernel record is packed");
#endif

// ---------------------------------------------------------------- Epoll

// The epoll instance. Owns its descriptor: move-only, closed on
// destruction. No operation logs its own failure; the caller does.
class Epoll {
 public:
  // epoll_create1(EPOLL_CLOEXEC).
  static base::Result<Epoll> make();

  Epoll(Epoll&& o) noexcept : ep_fd_(o.ep_fd_) { o.ep_fd_ = -1; }
  Epoll& operator=(Epoll&& o) noexcept;
  Epoll(const Epoll&) = delete;
  Epoll& operator=(const Epoll&) = delete;
  ~Epoll();

  std::int32_t ep_fd() const { return ep_fd_; }

  // Registers an open socket's descriptor for readability,
  // level-triggered, with `user_data` (normally EpollUserData::to_u64()).
  base::Status fd_add(std::int32_t socket_fd, std::uint64_t user_data) { return fd_add_raw(socket_fd, user_data); }
  base::Status fd_add_raw(std::int32_t fd_raw, std::uint64_t user_data);
  // Removes a registration.
  base::Status fd_del(std::int32_t socket_fd) { return fd_del_raw(socket_fd); }
  base::Status fd_del_raw(std::int32_t fd_raw);
  // epoll_ctl on this instance.
  base::Status fd_ctl(std::int32_t ctl, std::int32_t fd_raw, Event ep_event);

  // Registers a descriptor for `events` (EPOLLIN, EPOLLOUT, ...),
  // level-triggered, with `user_data`.
  base::Status fd_add_events(std::int32_t fd_raw, std::uint32_t events, std::uint64_t user_data);
  // Replaces the events and user value of a registration.
  base::Status fd_mod(std::int32_t fd_raw, std::uint32_t events, std::uint64_t user_data);

  // Empties `buf`, then waits for at most `buf.capacity()` events (the
  // room its owner reserved; the wait never grows it) for `timeout`, in
  // whole milliseconds (no timeout: wait without limit). On success `buf`
  // holds exactly the ready events in kernel order; on failure it is empty.
  base::Status wait(std::vector<Event>& buf, std::optional<std::chrono::nanoseconds> timeout);

  // Epoll { ep_fd: 3 }
  void debug_fmt(std::string& out) const;

 private:
  explicit Epoll(std::int32_t fd) : ep_fd_(fd) {}
  void close_fd();

  std::int32_t ep_fd_ = -1;
};

}  // namespace quarnrtd


QUARNRTD_DEBUG_FORMATTER(quarnrtd::EpollUserDataType)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::EpollUserData)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::Events)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::Event)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::Epoll)
