/*
 * Checks a queue that carries tagged events from several producers to one drain loop, and the
 * ownership of packet buffers that travel inside those events. Events go in through push_back and
 * come out of pop_front in insertion order, with at and to_debug giving a view that leaves them
 * queued. A transmit event owns a buffer borrowed from a pool, so the pool's on_loan and stored
 * counts serve to show where that buffer is after moves, pops and destruction.
 */
#include "src/core/internal_event.h"

#include <type_traits>

#include <gtest/gtest.h>

namespace quarnrtd {
namespace {

using packet::ospf::IntfId;

// A transmit event owns its pooled buffer, so a copy would leave two owners for a single loan.
static_assert(!std::is_copy_constructible_v<InternalEvent>);
static_assert(std::is_nothrow_move_constructible_v<InternalEvent>);

const base::Ipv4Addr ALL_DROUTERS(224, 0, 0, 6);

TEST(InternalEventQueue, OldestFirstAndSharedBetweenHandles) {
  InternalEventQueueRef system_side = InternalEventQueue::make();
  // Copying the handle shares the queue, so pushes through two handles show up in the size read
  // through the third.
  InternalEventQueueRef ospf_side = system_side;
  InternalEventQueueRef bgp_side = system_side;

  ospf_side->push_back(InternalEvent::JoinMulticastV4{IntfId(2), ALL_DROUTERS});
  // The tag value prints in decimal: 0x0a000001 is 10 * 2^24 + 1 = 167772161.
  bgp_side->push_back(InternalEvent::EpollAdd{9, {EpollUserDataType::TcpBgpConnect, 0x0a000001}});
  ospf_side->push_back(InternalEvent::LeaveMulticastV4{IntfId(3), ALL_DROUTERS});
  ASSERT_EQ(system_side->size(), 3u);

  std::vector<std::string> drained;
  while (auto ev = system_side->pop_front()) drained.push_back(ev->text());
  EXPECT_EQ(drained, (std::vector<std::string>{
                         "JoinMulticastV4(IntfId(2), 224.0.0.6)",
                         "EpollAdd(9, EpollUserData { data_type: TcpBgpConnect, data_value: 167772161 })",
                         "LeaveMulticastV4(IntfId(3), 224.0.0.6)",
                     }));
  EXPECT_TRUE(ospf_side->empty());
  // Popping an empty queue yields an empty optional, which is also what ends the drain loop above.
  EXPECT_FALSE(system_side->pop_front().has_value());
}

TEST(InternalEventQueue, DebugFormListsEventsOldestFirst) {
  InternalEventQueue q;
  EXPECT_EQ(base::to_debug(q), "[]");
  q.push_back(InternalEvent::JoinMulticastV4{IntfId(2), ALL_DROUTERS});
  q.push_back(InternalEvent::LeaveMulticastV4{IntfId(2), ALL_DROUTERS});
  EXPECT_EQ(base::to_debug(q), "[JoinMulticastV4(IntfId(2), 224.0.0.6), LeaveMulticastV4(IntfId(2), 224.0.0.6)]");
}

TEST(InternalEvent, TxPakCarriesItsBufferAndShowsIt) {
  auto pool = bufrw::BufRwPool::make("ospf", 1500);
  bufrw::BufRw buf = pool->take_write(pool);
  ASSERT_TRUE(buf.prepend_u32_be(0xdeadbeef).ok());
  // Take the text now, because buf is moved into the event below.
  const std::string buf_text = buf.display();

  InternalEventQueue q;
  q.push_back(InternalEvent::Ospfv2TxPak{IntfId(4), base::Ipv4Addr(10, 0, 0, 1), base::Ipv4Addr(224, 0, 0, 5),
                                         std::move(buf)});
  EXPECT_EQ(q.at(0).text(), "Ospfv2TxPak(IntfId(4), 10.0.0.1, 224.0.0.5, " + buf_text + ")");

  auto ev = q.pop_front();
  ASSERT_TRUE(ev.has_value());
  auto* tx = std::get_if<InternalEvent::Ospfv2TxPak>(&ev->v);
  ASSERT_NE(tx, nullptr);
  // len() reports the full 1500 bytes the pool was made with, while the payload is just the 4
  // bytes prepended above.
  EXPECT_EQ(tx->buf.len(), 1500u);
  EXPECT_EQ(tx->buf.get_payload().size(), 4u);
  // The queue is empty by now, but ev still owns the buffer, so the loan stays open.
  EXPECT_EQ(pool->on_loan(), 1);
}

TEST(InternalEvent, UnsentBufferGoesBackToItsPool) {
  auto pool = bufrw::BufRwPool::make("ospf", 1500);
  {
    InternalEventQueueRef q = InternalEventQueue::make();
    q->push_back(InternalEvent::Ospfv2TxPak{IntfId(1), base::Ipv4Addr(10, 0, 0, 1), base::Ipv4Addr(224, 0, 0, 5),
                                            pool->take_write(pool)});
    q->push_back(InternalEvent::Ospfv2TxPak{IntfId(1), base::Ipv4Addr(10, 0, 0, 1), base::Ipv4Addr(224, 0, 0, 5),
                                            pool->take_write(pool)});
    // Both buffers are out at once, so the second cannot reuse the first; that is why stored ends
    // at 2.
    EXPECT_EQ(pool->on_loan(), 2);

    // Dropped after being taken out, as the drain does for an unknown
    // interface.
    { auto ev = q->pop_front(); }
    EXPECT_EQ(pool->on_loan(), 1);
    EXPECT_EQ(pool->stored(), 1u);
  }
  // Dropped with the queue itself.
  EXPECT_EQ(pool->on_loan(), 0);
  EXPECT_EQ(pool->stored(), 2u);
}

TEST(InternalEvent, MovedEventKeepsOneOwnerOfTheBuffer) {
  auto pool = bufrw::BufRwPool::make("ospf", 256);
  {
    InternalEvent a = InternalEvent::Ospfv2TxPak{IntfId(1), base::Ipv4Addr(1, 1, 1, 1), base::Ipv4Addr(2, 2, 2, 2),
                                                 pool->take_write(pool)};
    InternalEvent b = std::move(a);
    // Starts as a different kind, so the move assignment below has to switch the held alternative
    // as well as take over the buffer.
    InternalEvent c = InternalEvent::JoinMulticastV4{IntfId(1), ALL_DROUTERS};
    c = std::move(b);
    EXPECT_EQ(pool->on_loan(), 1);
  }
  EXPECT_EQ(pool->on_loan(), 0);
  // Three events were destroyed but one buffer came back: the moved-from a and b return nothing.
  EXPECT_EQ(pool->stored(), 1u);
}

// A closed socket's queued registrations go; other descriptors' and other
// kinds of events stay, in order, including after a partial drain.
TEST(InternalEventQueue, RemoveEpollAddDropsOnlyThatDescriptorsRegistrations) {
  const EpollUserData out_tag{EpollUserDataType::TcpBgpConnect, 0x0a000001};
  const EpollUserData in_tag{EpollUserDataType::TcpBgpConnected, 0x0a000002};
  InternalEventQueue q;
  q.push_back(InternalEvent::EpollAdd{7, out_tag});  // drained before the removal
  q.push_back(InternalEvent::EpollAdd{9, out_tag});
  // Interface 9 shares its number with descriptor 9, to show that removal matches the event kind
  // as well as the number.
  q.push_back(InternalEvent::JoinMulticastV4{IntfId(9), ALL_DROUTERS});
  q.push_back(InternalEvent::EpollAdd{8, in_tag});
  q.push_back(InternalEvent::EpollAdd{9, in_tag});
  ASSERT_TRUE(q.pop_front().has_value());

  EXPECT_EQ(q.remove_epoll_add(7), 0u);  // already taken out
  // Matches on the descriptor alone: the two entries for 9 carry different tags and both go.
  EXPECT_EQ(q.remove_epoll_add(9), 2u);
  EXPECT_EQ(q.remove_epoll_add(9), 0u);
  EXPECT_EQ(base::to_debug(q),
            "[JoinMulticastV4(IntfId(9), 224.0.0.6), "
            "EpollAdd(8, EpollUserData { data_type: TcpBgpConnected, data_value: 167772162 })]");

  // Removing the last events leaves an empty queue that still works.
  EXPECT_EQ(q.remove_epoll_add(8), 1u);
  // Takes out the multicast join, the one event left.
  ASSERT_TRUE(q.pop_front().has_value());
  EXPECT_TRUE(q.empty());
  q.push_back(InternalEvent::EpollAdd{8, in_tag});
  EXPECT_EQ(q.remove_epoll_add(8), 1u);
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.pop_front().has_value());
}

}  // namespace
}  // namespace quarnrtd
