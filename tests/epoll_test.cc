/*
 * Exercises the packing of a type and a 32-bit value into epoll's 64-bit user data, the text forms
 * of tags and event masks, and an epoll wrapper run against real eventfds. Tags go in when a
 * descriptor is added, come back from wait in each event's data, and are decoded by try_from_u64.
 * Buffers must have room reserved before wait, since capacity bounds how many events one call
 * returns. Log checks need a Capture that exists before the calls it observes.
 */
#include "src/core/epoll.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include <gtest/gtest.h>

#include "base/src/ip.h"
#include "base/src/log.h"

namespace quarnrtd {
namespace {

// Order matters: TagForms pairs this array with its own list of names by index, up to a fixed 8. A
// new type has to go into both, at the same position, or it stays untested.
constexpr EpollUserDataType ALL_TYPES[] = {
    EpollUserDataType::IpcStream,     EpollUserDataType::NetlinkRead,  EpollUserDataType::NetlinkWrite,
    EpollUserDataType::IpRawOspf,     EpollUserDataType::TcpBgpConnect, EpollUserDataType::TcpBgpListen,
    EpollUserDataType::TcpBgpConnected, EpollUserDataType::RestApi,
};

TEST(EpollTag, RoundTripEveryTypeAtValueBounds) {
  for (auto t : ALL_TYPES) {
    // With a value of 0xffffffff the low half is all ones, so the type code above it must come
    // through without a carry or sign extension.
    for (std::uint32_t v : {0u, 1u, 0x7fffffffu, 0xffffffffu}) {
      EpollUserData d{t, v};
      std::uint64_t raw = d.to_u64();
      // The stored code is the enumerator plus one, which keeps an all-zero word from decoding as
      // a valid type.
      EXPECT_EQ(raw >> 32, static_cast<std::uint64_t>(t) + 1);
      EXPECT_EQ(raw & 0xffffffffu, v);
      auto back = EpollUserData::try_from_u64(raw);
      ASSERT_TRUE(back.ok()) << back.error().text;
      EXPECT_EQ(*back, d);
    }
  }
}

TEST(EpollTag, KnownEncodings) {
  EXPECT_EQ((EpollUserData{EpollUserDataType::IpcStream, 0}.to_u64()), 0x100000000u);
  EXPECT_EQ((EpollUserData{EpollUserDataType::RestApi, 0}.to_u64()), 0x800000000u);
  EXPECT_EQ((EpollUserData{EpollUserDataType::IpRawOspf, 7}.to_u64()), 0x400000007u);
  auto peer = base::Ipv4Addr(10, 0, 0, 1).to_u32();
  EXPECT_EQ(peer, 167772161u);
  EXPECT_EQ((EpollUserData{EpollUserDataType::TcpBgpConnect, peer}.to_u64()), 0x50A000001u);
  EXPECT_EQ((EpollUserData{EpollUserDataType::TcpBgpConnected, peer}.to_u64()), 0x70A000001u);
  EXPECT_EQ(epoll_user_data_type_code(EpollUserDataType::IpcStream), 1);
  EXPECT_EQ(epoll_user_data_type_code(EpollUserDataType::RestApi), 8);
}

TEST(EpollTag, UnknownCodesFail) {
  struct Case {
    std::uint64_t raw;
    const char* text;
  };
  // The code is read from bits 32 to 39. 0xffffffff fills only the value half and leaves code 0, 9
  // is the first code past RestApi's 8, and 255 is the largest the byte can hold.
  const Case cases[] = {
      {0, "Unknown Epoll User Data Type 0"},
      {0xffffffffu, "Unknown Epoll User Data Type 0"},
      {0x900000000u, "Unknown Epoll User Data Type 9"},
      {0x9000000ffu, "Unknown Epoll User Data Type 9"},
      {0xff00000000u, "Unknown Epoll User Data Type 255"},
      // Bits 40..63 are not looked at, so a code of 0 stays unknown.
      {0xffffff0000000001u, "Unknown Epoll User Data Type 0"},
  };
  for (const auto& c : cases) {
    auto r = EpollUserData::try_from_u64(c.raw);
    ASSERT_FALSE(r.ok()) << std::hex << c.raw;
    EXPECT_EQ(r.error().kind, base::ErrorKind::InvalidData);
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(EpollTag, HighBitsIgnored) {
  for (std::uint64_t high : {0ull, 1ull, 0xabcdefull, 0xffffffull}) {
    // The shift puts the extra bits just above the code byte, so several raw words decode to the
    // same tag, and encoding that tag again does not restore them.
    auto r = EpollUserData::try_from_u64((high << 40) | 0x100000005u);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->data_type, EpollUserDataType::IpcStream);
    EXPECT_EQ(r->data_value, 5u);
  }
}

TEST(EpollText, TagForms) {
  EXPECT_EQ(fmt::format("{}", EpollUserDataType::IpRawOspf), "IpRawOspf");
  EXPECT_EQ(fmt::format("{}", EpollUserData{EpollUserDataType::IpRawOspf, 2}),
            "EpollUserData { data_type: IpRawOspf, data_value: 2 }");
  const char* names[] = {"IpcStream",     "NetlinkRead",  "NetlinkWrite",    "IpRawOspf",
                         "TcpBgpConnect", "TcpBgpListen", "TcpBgpConnected", "RestApi"};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(to_string(ALL_TYPES[i]), names[i]);
}

TEST(EpollText, EventsForms) {
  struct Case {
    std::uint32_t bits;
    const char* text;
  };
  // Names come out in the formatter's fixed order, not in bit order: EPOLLET is the top bit yet is
  // printed first. A bit without a name there, such as 0x40, is dropped, so "(empty)" does not
  // prove that the mask is zero.
  const Case cases[] = {
      {0, "(empty)"},
      {0x40, "(empty)"},
      {EPOLLIN | EPOLLHUP | EPOLLERR, "EPOLLIN | EPOLLERR | EPOLLHUP"},
      {EPOLLIN | EPOLLET, "EPOLLET | EPOLLIN"},
      {0xffffffffu,
       "EPOLLET | EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLOUT | EPOLLPRI | EPOLLRDHUP | EPOLLWAKEUP | EPOLLONESHOT"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", Events(c.bits)), c.text) << c.bits;
  // The data is 2^32, which would print as 0 if it were cut to 32 bits.
  EXPECT_EQ(fmt::format("{}", Event(Events(EPOLLIN), 4294967296u)), "Event { events: EPOLLIN, data: 4294967296 }");
}

TEST(EpollEvent, SameLayoutAsKernelRecord) {
  // On x86-64 the kernel record is packed: 4 bytes of events, then 8 of data, 12 in total. With
  // natural alignment the numbers would be 16 and 8, so these checks are tied to the platform.
  EXPECT_EQ(sizeof(Event), 12u);
  EXPECT_EQ(offsetof(struct epoll_event, data), 4u);
}

// Owns an eventfd that serves as a readiness source: signal makes it readable, and drain reads the
// counter back to zero so that it is no longer readable. Being non-blocking, a drain without a
// prior signal fails the assertion instead of hanging the test.
class EventFd {
 public:
  EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void signal() const {
    std::uint64_t one = 1;
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_EQ(::write(fd_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
  void drain() const {
    std::uint64_t v = 0;
    ASSERT_EQ(::read(fd_, &v, sizeof v), static_cast<ssize_t>(sizeof v));
  }

 private:
  int fd_;
};

TEST(Epoll, NewLogsAndDropLogs) {
  base::log::Capture cap;
  int fd = -1;
  {
    auto ep = Epoll::make();
    ASSERT_TRUE(ep.ok()) << ep.error().text;
    fd = ep->ep_fd();
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(cap.contains(fmt::format("Epoll id {} NEW", fd)));
    EXPECT_EQ(fmt::format("{}", *ep), fmt::format("Epoll {{ ep_fd: {} }}", fd));
    Epoll moved = std::move(*ep);
    EXPECT_EQ(moved.ep_fd(), fd);
  }
  // Both the moved-from object and its successor are destroyed at the brace above, so a count of 1
  // shows that the move passed on ownership and the emptied one logs nothing.
  EXPECT_EQ(cap.count(fmt::format("Dropping Epoll id {}", fd)), 1u);
  for (const auto& r : cap.records()) EXPECT_EQ(r.target, "quarnrtd::epoll");
}

TEST(Epoll, AddWaitDelOnEventFds) {
  auto ep = Epoll::make();
  ASSERT_TRUE(ep.ok());
  EventFd a, b, c;
  const EpollUserData tags[] = {{EpollUserDataType::IpRawOspf, 4},
                                {EpollUserDataType::TcpBgpConnected, 0x0a000001},
                                {EpollUserDataType::NetlinkRead, 0}};
  const EventFd* fds[] = {&a, &b, &c};

  base::log::Capture cap;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ep->fd_add_raw(fds[i]->fd(), tags[i].to_u64()).ok());
  // The middle number matches Linux's operation codes: EPOLL_CTL_ADD is 1, and EPOLL_CTL_DEL,
  // expected after the removal below, is 2.
  EXPECT_TRUE(cap.contains(fmt::format("Epoll ID {} 1 FD {}", ep->ep_fd(), a.fd())));

  std::vector<Event> buf;
  buf.reserve(100);
  // reserve may allocate more than asked, so later checks compare with the actual capacity.
  const auto room = buf.capacity();

  // Nothing ready: success, empty, no trace line.
  cap.clear();
  ASSERT_TRUE(ep->wait(buf, std::chrono::milliseconds(0)).ok());
  EXPECT_TRUE(buf.empty());
  EXPECT_FALSE(cap.contains("READY"));

  a.signal();
  b.signal();
  c.signal();
  ASSERT_TRUE(ep->wait(buf, std::chrono::milliseconds(100)).ok());
  ASSERT_EQ(buf.size(), 3u);
  EXPECT_EQ(buf.capacity(), room);
  EXPECT_TRUE(cap.contains(fmt::format("Epoll id {} READY count 3", ep->ep_fd())));
  std::vector<EpollUserData> seen;
  for (const auto& e : buf) {
    EXPECT_TRUE(e.events().contains(EPOLLIN));
    auto d = EpollUserData::try_from_u64(e.data());
    ASSERT_TRUE(d.ok());
    seen.push_back(*d);
  }
  // The order of ready events is not relied on, so each tag is searched for instead of compared by
  // position.
  for (const auto& t : tags) EXPECT_NE(std::find(seen.begin(), seen.end(), t), seen.end());

  // Level-triggered: unread input is reported again.
  ASSERT_TRUE(ep->wait(buf, std::chrono::milliseconds(0)).ok());
  // Still 3, not 6: wait replaces the buffer's earlier contents instead of appending.
  EXPECT_EQ(buf.size(), 3u);

  a.drain();
  // Now a has nothing to read and b is unregistered though still signalled, which leaves c and its
  // tag, tags[2].
  ASSERT_TRUE(ep->fd_del_raw(b.fd()).ok());
  EXPECT_TRUE(cap.contains(fmt::format("Epoll ID {} 2 FD {}", ep->ep_fd(), b.fd())));
  ASSERT_TRUE(ep->wait(buf, std::chrono::milliseconds(0)).ok());
  ASSERT_EQ(buf.size(), 1u);
  EXPECT_EQ(buf[0].data(), tags[2].to_u64());
}

TEST(Epoll, WaitNeverGrowsTheBuffer) {
  auto ep = Epoll::make();
  ASSERT_TRUE(ep.ok());
  EventFd fds[3];
  for (auto& f : fds) {
    // All three share one tag, which is accepted because epoll identifies registrations by
    // descriptor and does not need unique user data.
    ASSERT_TRUE(ep->fd_add(f.fd(), EpollUserData{EpollUserDataType::IpcStream, 0}.to_u64()).ok());
    f.signal();
  }
  std::vector<Event> buf;
  buf.reserve(2);
  const auto room = buf.capacity();
  ASSERT_TRUE(ep->wait(buf, std::chrono::milliseconds(0)).ok());
  // A capacity of exactly 2 yields two of the three ready events; a larger allocation yields all
  // three.
  EXPECT_EQ(buf.size(), std::min<std::size_t>(room, 3));
  EXPECT_EQ(buf.capacity(), room);
}

TEST(Epoll, FailuresReturnOsErrorAndLogNothing) {
  auto ep = Epoll::make();
  ASSERT_TRUE(ep.ok());
  EventFd a;
  base::log::Capture cap;

  auto r = ep->fd_del_raw(a.fd());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, base::ErrorKind::Os);
  EXPECT_EQ(r.error().os_errno, ENOENT);

  ASSERT_TRUE(ep->fd_add_raw(a.fd(), 0x100000000u).ok());
  // Drops the line logged by the successful add, which would otherwise break the check for no
  // records at the end.
  cap.clear();
  auto dup = ep->fd_add_raw(a.fd(), 0x100000000u);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().os_errno, EEXIST);

  auto bad = ep->fd_add_raw(-1, 0x100000000u);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().os_errno, EBADF);

  // A buffer without room is the kernel's EINVAL, and stays empty.
  std::vector<Event> no_room;
  auto w = ep->wait(no_room, std::chrono::milliseconds(0));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().os_errno, EINVAL);
  EXPECT_TRUE(no_room.empty());
  EXPECT_TRUE(cap.records().empty()) << cap.text();
}

TEST(Epoll, ClosedDescriptorEndsItsRegistration) {
  auto ep = Epoll::make();
  ASSERT_TRUE(ep.ok());
  std::vector<Event> buf;
  buf.reserve(4);
  {
    EventFd a;
    ASSERT_TRUE(ep->fd_add_raw(a.fd(), 0x100000000u).ok());
    // Signalled before it closes, so an empty result below comes from the lost registration and
    // not from a lack of input. Closing is enough here because no duplicate keeps the eventfd
    // open.
    a.signal();
  }
  ASSERT_TRUE(ep->wait(buf, std::chrono::milliseconds(0)).ok());
  EXPECT_TRUE(buf.empty());
}

}  // namespace
}  // namespace quarnrtd
