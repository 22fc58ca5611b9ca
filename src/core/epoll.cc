/*
 * Wraps a Linux epoll descriptor and turns the 64-bit user data of its events back into a typed
 * tag. Registrations go through `fd_ctl`, which stores a caller's word with the descriptor; `wait`
 * hands that word back with the ready flags, and `try_from_u64` splits it into a type and a 32-bit
 * value. The epoll descriptor has one owner at a time: a move leaves -1 behind, and `close_fd`
 * ignores that. The text forms serve logs and debug output.
 */
#include "src/core/epoll.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <utility>

#include "base/src/log.h"

namespace quarnrtd {

namespace {

static constexpr std::string_view LOG_TARGET = "quarnrtd::epoll";

// Indexed by the enumerator's value in `to_string`, so the order here must follow the enum; a new
// type needs its name at the same place.
constexpr std::array<std::string_view, EPOLL_USER_DATA_TYPE_COUNT> TYPE_NAMES{
    "IpcStream", "NetlinkRead", "NetlinkWrite", "IpRawOspf",
    "TcpBgpConnect", "TcpBgpListen", "TcpBgpConnected", "RestApi",
};

struct FlagName {
  std::uint32_t bit;
  std::string_view name;
};

// The order in which the text form lists the flags.
constexpr std::array<FlagName, 9> FLAG_NAMES{{
    {0x80000000u, "EPOLLET"},
    {0x1u, "EPOLLIN"},
    {0x8u, "EPOLLERR"},
    {0x10u, "EPOLLHUP"},
    {0x4u, "EPOLLOUT"},
    {0x2u, "EPOLLPRI"},
    {0x2000u, "EPOLLRDHUP"},
    {0x20000000u, "EPOLLWAKEUP"},
    {0x40000000u, "EPOLLONESHOT"},
}};

constexpr std::int32_t CTL_ADD = EPOLL_CTL_ADD;
constexpr std::int32_t CTL_DEL = EPOLL_CTL_DEL;
static_assert(CTL_ADD == 1 && CTL_DEL == 2);
static_assert(EPOLLIN == 0x1);

}  // namespace

// ---------------------------------------------------------------- tags

std::string_view to_string(EpollUserDataType t) {
  auto i = static_cast<std::uint8_t>(t);
  return i < TYPE_NAMES.size() ? TYPE_NAMES[i] : std::string_view("?");
}

void debug_fmt(std::string& out, EpollUserDataType t) { out.append(to_string(t)); }

// Codes run one above the enumerator values, so 0, as in a word that was never tagged, is refused
// instead of passing for the first type.
base::Result<EpollUserDataType> epoll_user_data_type_from_code(std::uint8_t code) {
  if (code >= 1 && code <= EPOLL_USER_DATA_TYPE_COUNT) {
    return static_cast<EpollUserDataType>(code - 1);
  }
  return base::Error::invalid_data(fmt::format("Unknown Epoll User Data Type {}", code));
}

// The type code sits in bits 32 to 39 and the value in the low 32 bits: 0x0000000200000007 gives
// code 2, enumerator 1 (`NetlinkRead`), and value 7.
base::Result<EpollUserData> EpollUserData::try_from_u64(std::uint64_t v) {
  auto code = static_cast<std::uint8_t>(v >> 32);
  auto t = epoll_user_data_type_from_code(code);
  if (!t.ok()) return std::move(t).error();
  return EpollUserData{*t, static_cast<std::uint32_t>(v)};
}

void EpollUserData::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "EpollUserData").field("data_type", data_type).field("data_value", data_value).finish();
}

// ---------------------------------------------------------------- events

std::string Events::text() const {
  std::string out;
  for (const auto& f : FLAG_NAMES) {
    if ((bits_ & f.bit) != 0) {
      if (!out.empty()) out.append(" | ");
      out.append(f.name);
    }
  }
  if (out.empty()) out = "(empty)";
  return out;
}

void Event::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Event").field("events", events()).field("data", data()).finish();
}

// ---------------------------------------------------------------- Epoll

base::Result<Epoll> Epoll::make() {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return base::Error::last_os();
  QDEBUG("Epoll id {} NEW", fd);
  return Epoll(fd);
}

Epoll& Epoll::operator=(Epoll&& o) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    close_fd();
    ep_fd_ = std::exchange(o.ep_fd_, -1);
  }
  return *this;
}

Epoll::~Epoll() { close_fd(); }

void Epoll::close_fd() {
  if (ep_fd_ < 0) return;  // moved from
  QTRACE("Dropping Epoll id {}", ep_fd_);
  (void)::close(ep_fd_);
  ep_fd_ = -1;
}

// Without EPOLLET the registration is level-triggered: input left unread is reported again by the
// next wait.
base::Status Epoll::fd_add_raw(std::int32_t fd_raw, std::uint64_t user_data) {
  return fd_ctl(CTL_ADD, fd_raw, Event(Events(EPOLLIN), user_data));
}

// The kernel ignores the event on a removal; an empty one merely fills the parameter.
base::Status Epoll::fd_del_raw(std::int32_t fd_raw) { return fd_ctl(CTL_DEL, fd_raw, Event(Events(0), 0)); }

base::Status Epoll::fd_ctl(std::int32_t ctl, std::int32_t fd_raw, Event ep_event) {
  if (::epoll_ctl(ep_fd_, ctl, fd_raw, &ep_event.ev) < 0) return base::Error::last_os();
  QDEBUG("Epoll ID {} {} FD {}", ep_fd_, ctl, fd_raw);
  return {};
}

// The capacity of `buf` sets how many events one call can take, so the caller must reserve room
// first: with none, epoll_wait gets a count of 0 and fails with EINVAL. On success `buf` holds
// just the ready events, none after a timeout.
base::Status Epoll::wait(std::vector<Event>& buf, std::optional<std::chrono::nanoseconds> timeout) {
  buf.clear();
  // Size the buffer to its room so the kernel writes into live elements;
  // Event's constructor writes nothing, so this costs no stores and never
  // allocates.
  const std::size_t room = buf.capacity();
  buf.resize(room);
  int max_events = room > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(room);

  // -1 blocks without limit, so a negative timeout is raised to 0, which polls. Fractions of a
  // millisecond are cut off: 1.9 ms waits 1 ms, and 0.5 ms polls.
  int timeout_ms = -1;
  if (timeout) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count();
    if (ms < 0) ms = 0;
    timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

  int n = ::epoll_wait(ep_fd_, room == 0 ? nullptr : &buf.data()->ev, max_events, timeout_ms);
  if (n < 0) {
    // Saved first, so that nothing run before the test can overwrite errno.
    int e = errno;
    buf.clear();
    // A signal cut the wait short: a pass with nothing ready, not a fault.
    if (e == EINTR) return {};
    return base::Error::os(e);
  }
  buf.resize(static_cast<std::size_t>(n));
  if (n != 0) QTRACE("Epoll id {} READY count {}", ep_fd_, n);
  return {};
}

base::Status Epoll::fd_add_events(std::int32_t fd_raw, std::uint32_t events, std::uint64_t user_data) {
  return fd_ctl(EPOLL_CTL_ADD, fd_raw, Event(Events(events), user_data));
}

// Replaces both the mask and the user data of a registered descriptor, so a caller changing one
// must pass the other again.
base::Status Epoll::fd_mod(std::int32_t fd_raw, std::uint32_t events, std::uint64_t user_data) {
  return fd_ctl(EPOLL_CTL_MOD, fd_raw, Event(Events(events), user_data));
}

void Epoll::debug_fmt(std::string& out) const {
  base::DebugStruct(out, "Epoll").field("ep_fd", ep_fd_).finish();
}

}  // namespace quarnrtd
