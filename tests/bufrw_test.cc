/*
 * Checks a byte buffer that has one cursor and an end mark, the pools that lend such buffers by
 * length, and the per-thread registries built on the pools. A write buffer starts with its cursor
 * at the end and is filled backwards, while a read buffer is filled through its raw space and then
 * consumed forwards up to the end mark. Destroying a buffer hands it back to its pool, or frees it
 * when there is no pool to take it. Much of this shows only in the log, so the order in which
 * buffers, pools and captures are created, cleared and destroyed is part of what the tests check.
 */
#include "bufrw/src/bufrw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/src/debug.h"
#include "base/src/log.h"
#include "src/core/local.h"

namespace {

using base::log::Capture;
using base::log::Level;
using bufrw::BufRw;
using bufrw::BufRwPool;
using bufrw::BufRwPoolDb;
using bufrw::BufRwType;

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Fills the receive space of a fresh Read buffer as a socket receive would.
void receive(BufRw& b, const Bytes& datagram) {
  auto raw = b.get_payload_raw();
  // A failed ASSERT returns from this helper only; the calling test carries on with an unfilled
  // buffer.
  ASSERT_GE(raw.size(), datagram.size());
  std::copy(datagram.begin(), datagram.end(), raw.begin());
  // Copying into the raw space does not make the bytes readable; this call sets the end mark that
  // the reads and payload_len() go by.
  b.set_payload_raw(datagram.size());
}

// ---------------------------------------------------------------------------
// Writers

TEST(BufRw, FreshWriteBufferThenPrepend) {
  auto b = BufRw::new_write(64);
  EXPECT_EQ(b.position(), 64u);
  EXPECT_EQ(b.pos_end(), 64u);
  EXPECT_EQ(b.payload_len(), 0);
  EXPECT_TRUE(b.get_payload().empty());

  // A prepend moves the cursor down first and returns the bytes written: 64 - 4 = 60, with the end
  // mark still at 64.
  auto n = b.prepend_u32_be(0x01020304);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(b.position(), 60u);
  EXPECT_EQ(b.pos_end(), 64u);
  EXPECT_EQ(b.payload_len(), 4);
  EXPECT_EQ(to_bytes(b.get_payload()), (Bytes{1, 2, 3, 4}));
  // raw() spans the whole vector whatever the cursor is, so offset 60 holds the same four bytes as
  // the payload.
  EXPECT_EQ(to_bytes(b.raw().subspan(60)), (Bytes{1, 2, 3, 4}));

  // The next record lands in front of the first: innermost first.
  ASSERT_TRUE(b.prepend_u16_be(0xA0B0).ok());
  ASSERT_TRUE(b.prepend_u8(0x7F).ok());
  EXPECT_EQ(to_bytes(b.get_payload()), (Bytes{0x7F, 0xA0, 0xB0, 1, 2, 3, 4}));
}

// Each row runs one prepend form on its own 16-byte buffer, so the bytes and the cursor can be
// checked without traces of another row.
TEST(BufRw, PrependFormsWriteWireOrder) {
  struct Case {
    const char* name;
    std::function<base::Result<std::size_t>(BufRw&)> op;
    Bytes want;
  };
  // The expected bytes of the native-endian forms are copied out of the integers themselves, so
  // the table holds on little-endian and big-endian hosts alike.
  const std::uint16_t ne16 = 0x0102;
  const std::uint32_t ne32 = 0x01020304;
  Bytes ne16_bytes(2), ne32_bytes(4);
  std::memcpy(ne16_bytes.data(), &ne16, 2);
  std::memcpy(ne32_bytes.data(), &ne32, 4);
  const Case cases[] = {
      {"u8", [](BufRw& b) { return b.prepend_u8(0xFE); }, {0xFE}},
      {"u16_be", [](BufRw& b) { return b.prepend_u16_be(0x0102); }, {1, 2}},
      {"u32_be", [](BufRw& b) { return b.prepend_u32_be(0x01020304); }, {1, 2, 3, 4}},
      {"u64_be", [](BufRw& b) { return b.prepend_u64_be(0x0102030405060708); }, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"u16_ne", [&](BufRw& b) { return b.prepend_u16_ne(ne16); }, ne16_bytes},
      {"u32_ne", [&](BufRw& b) { return b.prepend_u32_ne(ne32); }, ne32_bytes},
      {"bytes", [](BufRw& b) { return b.prepend_bytes(Bytes{9, 8, 7}); }, {9, 8, 7}},
      {"zeros", [](BufRw& b) { return b.prepend_zeros(3); }, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = BufRw::new_write(16);
    // Dirty the whole vector so zeros are really written.
    std::fill(b.raw_mut().begin(), b.raw_mut().end(), 0xEE);
    auto n = c.op(b);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, c.want.size());
    EXPECT_EQ(to_bytes(b.get_payload()), c.want);
    // The cursor ends exactly the record's length before the end: 8 for u64_be, 13 for the three
    // zeros.
    EXPECT_EQ(b.position(), 16 - c.want.size());
  }
}

// Every form in the table needs at least two bytes where only one is free. prepend_u8 is left out
// because it would fit; it is checked after the loop.
TEST(BufRw, PrependWithoutRoomFailsAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<base::Result<std::size_t>(BufRw&)> op;
  };
  const Case cases[] = {
      {"u16_be", [](BufRw& b) { return b.prepend_u16_be(0xFFFF); }},
      {"u32_be", [](BufRw& b) { return b.prepend_u32_be(0xFFFFFFFF); }},
      {"u64_be", [](BufRw& b) { return b.prepend_u64_be(~0ull); }},
      {"u32_ne", [](BufRw& b) { return b.prepend_u32_ne(0xFFFFFFFF); }},
      {"bytes", [](BufRw& b) { return b.prepend_bytes(Bytes(2, 0xFF)); }},
      {"zeros", [](BufRw& b) { return b.prepend_zeros(2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight bytes: seven written, one left before the cursor.
    auto b = BufRw::new_write(8);
    ASSERT_TRUE(b.prepend_bytes(Bytes{1, 2, 3, 4, 5, 6, 7}).ok());
    // The snapshot takes the whole vector, including the free byte in front of the cursor, so a
    // record written in part before the failure would show up.
    const Bytes before = to_bytes(b.raw());
    auto r = c.op(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), base::Error::bad_seek());
    EXPECT_EQ(r.error().text, "invalid seek to a negative or overflowing position");
    EXPECT_EQ(b.position(), 1u);
    EXPECT_EQ(to_bytes(b.raw()), before);
  }
  // The last free byte still takes a one-byte record, then the buffer is full.
  auto b = BufRw::new_write(1);
  ASSERT_TRUE(b.prepend_u8(1).ok());
  EXPECT_FALSE(b.prepend_u8(2).ok());
  EXPECT_EQ(to_bytes(b.get_payload()), (Bytes{1}));
}

TEST(BufRw, ForwardWritesStopAtVectorEnd) {
  auto b = BufRw::new_write(4);
  // A write buffer starts with its cursor at the vector's end, where a forward write has no room;
  // going back by the full length opens all four bytes.
  ASSERT_TRUE(b.seek(-4).ok());
  ASSERT_TRUE(b.write_u16_be(0x0102).ok());
  ASSERT_TRUE(b.write_u8(3).ok());
  // Two bytes at position 3 would end at 5, past the vector's 4. The error is eof, not the
  // bad_seek of a prepend without room, and the cursor stays so that the last byte can still be
  // written.
  auto r = b.write_u16_be(0x0405);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), base::Error::eof());
  EXPECT_EQ(b.position(), 3u);
  ASSERT_TRUE(b.write_u8(4).ok());
  EXPECT_EQ(to_bytes(b.raw()), (Bytes{1, 2, 3, 4}));
}

// ---------------------------------------------------------------------------
// Cursor

TEST(BufRw, SeekRules) {
  auto b = BufRw::new_read(10);
  receive(b, {1, 2, 3});
  ASSERT_TRUE(b.seek(2).ok());
  EXPECT_EQ(b.position(), 2u);
  // 2 - 3 would be -1; a failed seek leaves the cursor where it was.
  auto r = b.seek(-3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), base::Error::bad_seek());
  EXPECT_EQ(b.position(), 2u);
  // INT64_MIN has no positive counterpart in 64 bits, so a seek that negated its offset to get a
  // distance would overflow here.
  r = b.seek(INT64_MIN);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(b.position(), 2u);
  // Beyond L is allowed; reads there fail.
  ASSERT_TRUE(b.seek(100).ok());
  EXPECT_EQ(b.position(), 102u);
  EXPECT_FALSE(b.read_u8().ok());
  EXPECT_TRUE(b.get_payload().empty());
  EXPECT_TRUE(b.get_payload_raw().empty());
  // A prepend has to land inside the vector as well: one byte below 102 is 101, far past the ten
  // bytes there are.
  EXPECT_FALSE(b.prepend_u8(1).ok());
  EXPECT_EQ(b.position(), 102u);
  ASSERT_TRUE(b.seek(-102).ok());
  EXPECT_EQ(b.position(), 0u);
  // An overflowing forward seek fails too.
  b.set_position(~0ull - 1);
  // set_position() takes the value unchecked, but seek() must not wrap: 2^64 - 2 plus 5 would come
  // out as 3, a valid-looking position.
  EXPECT_FALSE(b.seek(5).ok());
  EXPECT_EQ(b.position(), ~0ull - 1);
  // Three bytes were received, so position 3 equals the end mark and the destructor finds neither
  // unread bytes nor a negative length.
  b.set_position(3);  // keep the drop quiet
}

TEST(BufRw, ReadsAreBigEndianAndPeekRestoresCursor) {
  auto b = BufRw::new_read(32);
  // The fifteen bytes are used up exactly: eight for the u64, four for the i32 (0xFFFFFFFE is -2),
  // two for the peek and the read of the same bytes, and one skipped.
  receive(b, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF, 0xFF, 0xFF, 0xFE, 0xAA, 0xBB, 0x10});
  EXPECT_EQ(*b.read_u16_be(), 0x0102);
  EXPECT_EQ(b.position(), 2u);
  ASSERT_TRUE(b.seek(-2).ok());
  EXPECT_EQ(*b.read_u32_be(), 0x01020304u);
  ASSERT_TRUE(b.seek(-4).ok());
  EXPECT_EQ(*b.read_u64_be(), 0x0102030405060708ull);
  EXPECT_EQ(*b.read_i32_be(), -2);
  // The peek returns the bytes at 12 and 13 and leaves the cursor at 12, so the bytes_read below
  // gets the same pair.
  auto peek = b.bytes_read_peek(2, true);
  ASSERT_TRUE(peek.ok());
  EXPECT_EQ(*peek, (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(b.position(), 12u);
  EXPECT_EQ(*b.bytes_read(2), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(b.position(), 14u);
  ASSERT_TRUE(b.bytes_skip(1).ok());
  EXPECT_EQ(b.payload_len(), 0);

  auto h = BufRw::new_read(8);
  const std::uint32_t v = 0xDEADBEEF;
  Bytes raw(4);
  // Copying the integer's own memory gives the host's byte order, which is what read_u32_ne
  // expects.
  std::memcpy(raw.data(), &v, 4);
  receive(h, raw);
  EXPECT_EQ(*h.read_u32_ne(), v);
}

// A short packet received into a reused buffer: whatever the longer
// previous packet left behind the end mark must never be readable.
TEST(BufRw, ReadsStopAtEndMarkNotAtVectorEnd) {
  BufRwPoolDb db("Test");
  {
    // The inner scope matters: the writer must be back in the pool before take_read, or a new
    // buffer would be made and no old bytes would lie behind the end mark.
    auto w = db.take_write(200);
    std::fill(w.raw_mut().begin(), w.raw_mut().end(), 0xAA);
  }
  auto b = db.take_read(200);
  // The pool held one buffer, so zero stored now proves that take_read got that one.
  ASSERT_EQ(db.get_or_create_buf_pool(200)->stored(), 0u);  // the reused storage
  EXPECT_EQ(b.raw()[150], 0xAA);
  // The end mark is now 100, while bytes 100 to 199 still hold 0xAA from the earlier use.
  receive(b, Bytes(100, 0x11));
  EXPECT_EQ(b.remaining(), 100u);

  struct Case {
    const char* name;
    std::function<bool(BufRw&)> read_ok;
  };
  // Each request is longer than the 100 received bytes but shorter than the 200-byte vector, so a
  // bound taken from the vector's length would let it through. 101 is the smallest length that
  // must fail.
  const Case past_end[] = {
      {"bytes_read", [](BufRw& x) { return x.bytes_read(120).ok(); }},
      {"bytes_peek", [](BufRw& x) { return x.bytes_read_peek(101, true).ok(); }},
      {"bytes_skip", [](BufRw& x) { return x.bytes_skip(101).ok(); }},
      {"read_into", [](BufRw& x) {
         std::uint8_t out[101];
         return x.read_into(out).ok();
       }},
  };
  for (const auto& c : past_end) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.read_ok(b));
    // The rows share one buffer, so a failed read that moved the cursor would also spoil the next
    // row.
    EXPECT_EQ(b.position(), 0u);
  }

  ASSERT_TRUE(b.bytes_skip(98).ok());
  // One integer needs more than the two bytes left: the cursor stays put.
  auto r = b.read_u32_be();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "failed to fill whole buffer");
  EXPECT_EQ(b.position(), 98u);
  // The failed four-byte read consumed nothing, so the last two bytes can still be read as a
  // smaller integer.
  EXPECT_EQ(*b.read_u16_be(), 0x1111);
  EXPECT_FALSE(b.read_u8().ok());
  EXPECT_FALSE(b.read_u16_ne().ok());
  EXPECT_EQ(b.position(), 100u);
}

// The negative-length logs remain as a defence for a cursor moved past the
// end mark by a seek.
TEST(BufRw, CursorPastEndMarkLogsNegativeLength) {
  BufRwPoolDb db("Test");
  Capture cap;
  {
    auto b = db.take_read(200);
    receive(b, Bytes(100, 0x11));
    // set_position() does not check against the end mark, which makes the unread length 100 - 120
    // = -20.
    b.set_position(120);
    // payload_len() reports zero and logs the mismatch, while display() below shows the signed
    // -20.
    EXPECT_EQ(b.payload_len(), 0);
    EXPECT_TRUE(cap.contains("Payload len is negative 100 < 120"));
    EXPECT_TRUE(b.get_payload().empty());
    EXPECT_EQ(b.display(), "BufRw { type Read position 120 pos_end 100 len -20 }");
    // Empties the capture so that the first record after the scope comes from the buffer's drop.
    cap.clear();
  }
  // More records may follow, since storing the buffer logs too; only the first is checked, as the
  // length complaint comes before the storing.
  ASSERT_GE(cap.records().size(), 1u);
  const auto& rec = cap.records().front();
  EXPECT_EQ(rec.level, Level::Error);
  EXPECT_EQ(rec.target, "bufrw");
  EXPECT_EQ(rec.message, "Read buffer \"Recycle\", but has negative -20 bytes of unread payload");
  // The bad cursor is only logged; the buffer still goes back to the pool.
  EXPECT_EQ(db.get_or_create_buf_pool(200)->stored(), 1u);
}

TEST(BufRw, WarnIfNotEmptyQuotesDescription) {
  auto b = BufRw::new_read(8);
  receive(b, {5, 6});
  Capture cap;
  // The description is quoted and escaped in the log, so a quote or a newline in it cannot break
  // up the message.
  b.warn_if_not_empty("nl \"route\"\n");
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].level, Level::Warn);
  EXPECT_EQ(cap.records()[0].message,
            "Read buffer \"nl \\\"route\\\"\\n\", but still has 2 bytes of unread payload [5, 6]");
  cap.clear();
  ASSERT_TRUE(b.bytes_skip(2).ok());
  b.warn_if_not_empty("done");
  EXPECT_TRUE(cap.records().empty());
}

// ---------------------------------------------------------------------------
// Text forms

TEST(BufRw, DisplayAndDebugForms) {
  auto b = BufRw::new_write(1500);
  // 1500 - 48 = 1452, the cursor that both text forms show.
  ASSERT_TRUE(b.prepend_zeros(48).ok());
  EXPECT_EQ(b.display(), "BufRw { type Write position 1452 pos_end 1500 len 48 }");
  EXPECT_EQ(fmt::format("{}", b), "BufRw { type Write position 1452 pos_end 1500 len 48 }");

  auto s = BufRw::new_write(3);
  ASSERT_TRUE(s.prepend_u8(7).ok());
  // The debug form prints the whole vector, not just the payload, so the two unused bytes before
  // the cursor appear as zeros. A three-byte buffer keeps that readable.
  EXPECT_EQ(base::to_debug(s),
            "BufRw { buf: Cursor { inner: [0, 0, 7], pos: 2 }, pos_end: 3, buf_type: Write, owner: (Weak) }");
  EXPECT_EQ(bufrw::to_string(BufRwType::Read), "Read");
  EXPECT_EQ(bufrw::to_string(BufRwType::Write), "Write");
}

// ---------------------------------------------------------------------------
// Pools

struct Rec {
  // Holds just the parts of a log record that the pool tests compare; the defaulted equality lets
  // whole transcripts be checked as vectors, order included.
  Level level;
  std::string message;
  bool operator==(const Rec&) const = default;
};

// Turns a capture into comparable records and checks each target on the way. It has to use EXPECT,
// as ASSERT does not compile in a function that returns a value.
std::vector<Rec> transcript(const Capture& cap) {
  std::vector<Rec> out;
  for (const auto& r : cap.records()) {
    EXPECT_EQ(r.target, "bufrw");
    out.push_back({r.level, r.message});
  }
  return out;
}

// GoogleTest finds this through the argument's namespace and uses it to print a Rec in a failed
// comparison as its level number and message.
void PrintTo(const Rec& r, std::ostream* os) { *os << static_cast<int>(r.level) << " " << r.message; }

TEST(BufRwPool, TwoTakesTwoDropsThenRecycleLastDropped) {
  BufRwPoolDb db("Test");
  Capture cap;
  const std::uint8_t* b_storage = nullptr;
  {
    // Leaving the scope would destroy b before a. Both are therefore moved into short-lived
    // objects below, which fixes the order in which they are returned.
    auto a = db.take_write(64);
    auto b = db.take_write(64);
    ASSERT_TRUE(a.prepend_u8(0xA).ok());
    ASSERT_TRUE(b.prepend_u16_be(0x0B0B).ok());
    // The address is noted while b is live, to prove later that the recycled buffer has the same
    // storage.
    b_storage = b.raw().data();
    auto pool = db.get_or_create_buf_pool(64);
    EXPECT_EQ(pool->on_loan(), 2);
    // a then b: b is the one stored last.
    { auto gone = std::move(a); }
    { auto gone = std::move(b); }
    // The moved-from a and b are still in scope here, but they no longer count as loans and do not
    // return anything a second time.
    EXPECT_EQ(pool->on_loan(), 0);
    EXPECT_EQ(pool->stored(), 2u);
  }
  auto c = db.take_read(64);
  // A high-water line appears only when a mark rises, so the third take, with one buffer on loan
  // against a mark of 2, logs just the recycling. The cursors in the trace lines are 64 - 1 = 63
  // and 64 - 2 = 62.
  const std::vector<Rec> want = {
      {Level::Debug, "BufRwPool: Pool 'Test:64' Create new buffer"},
      {Level::Debug, "BufRwPool: Pool 'Test:64' New on-loan highwater mark 1"},
      {Level::Debug, "BufRwPool: Pool 'Test:64' Create new buffer"},
      {Level::Debug, "BufRwPool: Pool 'Test:64' New on-loan highwater mark 2"},
      {Level::Trace, "Replacing Buf into BufPool BufRw { type Write position 63 pos_end 64 len 1 }"},
      {Level::Debug, "BufRwPool: Pool 'Test:64' New stored highwater mark 1"},
      {Level::Trace, "Replacing Buf into BufPool BufRw { type Write position 62 pos_end 64 len 2 }"},
      {Level::Debug, "BufRwPool: Pool 'Test:64' New stored highwater mark 2"},
      {Level::Trace, "BufRwPool: Pool 'Test:64' Recycling buffer"},
  };
  EXPECT_EQ(transcript(cap), want);

  // The reused buffer is b (its bytes are not cleared), reset as a Read buffer.
  EXPECT_EQ(c.buf_type(), BufRwType::Read);
  EXPECT_EQ(c.position(), 0u);
  // A read buffer has nothing received yet, so its end mark is 0, not the vector's length as in a
  // write buffer.
  EXPECT_EQ(c.pos_end(), 0u);
  EXPECT_EQ(c.raw()[62], 0x0B);
  EXPECT_EQ(c.raw()[63], 0x0B);
  EXPECT_EQ(c.raw().data(), b_storage);  // no new allocation
  auto pool = db.get_or_create_buf_pool(64);
  EXPECT_EQ(pool->on_loan(), 1);
  // The marks keep their highest values while the current counts have dropped to one on loan and
  // one stored.
  EXPECT_EQ(pool->on_loan_max(), 2);
  EXPECT_EQ(pool->len_max(), 2u);
  EXPECT_EQ(pool->stored(), 1u);
  EXPECT_TRUE(c.is_pooled());
}

TEST(BufRwPool, ReadBufferDroppedWithUnreadBytesWarnsAndIsStored) {
  BufRwPoolDb db("Test");
  {
    auto b = db.take_read(32);
    receive(b, {9, 1, 2, 3});
    ASSERT_TRUE(b.bytes_skip(1).ok());
    // Limits the capture to warnings, which keeps the debug and trace lines of the return out of
    // the exact count below.
    Capture cap("warn");
    // Assigning is needed to see the warning: at the end of the scope, cap would be destroyed
    // before b because it was declared later.
    b = BufRw();  // the drop of the buffer held until now
    ASSERT_EQ(cap.records().size(), 1u);
    EXPECT_EQ(cap.records()[0].level, Level::Warn);
    EXPECT_EQ(cap.records()[0].target, "bufrw");
    EXPECT_EQ(cap.records()[0].message,
              "Read buffer \"Recycle\", but still has 3 bytes of unread payload [1, 2, 3]");
  }
  auto pool = db.get_or_create_buf_pool(32);
  EXPECT_EQ(pool->stored(), 1u);
  EXPECT_EQ(pool->on_loan(), 0);
}

TEST(BufRwPool, SeparatePoolPerLengthNeverRemoved) {
  BufRwPoolDb db("OSPF Protocol");
  Capture cap;
  auto p1 = db.get_or_create_buf_pool(1500);
  EXPECT_TRUE(cap.records().empty());  // creating a pool logs nothing
  // A second request for the same length gives the same pool, not a new one.
  EXPECT_EQ(db.get_or_create_buf_pool(1500), p1);
  EXPECT_EQ(p1->client_name(), "OSPF Protocol");
  EXPECT_EQ(p1->buf_len(), 1500u);
  {
    auto a = db.take_write(1500);
    auto b = db.take_write(1000);
    auto c = db.take_read(1000);
    EXPECT_EQ(a.len(), 1500u);
    EXPECT_EQ(b.len(), 1000u);
    // Three buffers but two lengths: the reader and the writer of 1000 bytes share a pool, which
    // stores both afterwards.
    EXPECT_EQ(db.pool_count(), 2u);
  }
  EXPECT_EQ(db.pool_count(), 2u);
  EXPECT_EQ(db.get_or_create_buf_pool(1500)->stored(), 1u);
  EXPECT_EQ(db.get_or_create_buf_pool(1000)->stored(), 2u);
  EXPECT_TRUE(cap.contains("BufRwPool: Pool 'OSPF Protocol:1000' Create new buffer"));
  EXPECT_TRUE(cap.contains("BufRwPool: Pool 'OSPF Protocol:1500' Create new buffer"));
}

TEST(BufRwPool, DropAfterPoolGoneFreesBuffer) {
  // The optional lets the test destroy the registry and its pools while b is still on loan.
  std::optional<BufRwPoolDb> db(std::in_place, "Test");
  auto b = db->take_write(100);
  { auto stored = db->take_write(100); }
  {
    auto stored = db->take_read(64);
    // These two bytes stay unread, so the return to the pool already warns once. The capture
    // starts after that, so a repeated warning on destruction would be seen.
    receive(stored, {1, 2});
  }
  Capture cap;
  db.reset();
  // Stored buffers go with their pool, without a second unread-payload
  // warning.
  auto got = transcript(cap);
  // Sorting by message makes the comparison independent of the order in which the pools are
  // destroyed.
  std::sort(got.begin(), got.end(), [](const Rec& x, const Rec& y) { return x.message < y.message; });
  EXPECT_EQ(got, (std::vector<Rec>{
                     {Level::Debug, "Dropping BufRw { type Read position 0 pos_end 2 len 2 }"},
                     {Level::Debug, "Dropping BufRw { type Write position 100 pos_end 100 len 0 }"},
                 }));
  cap.clear();
  // With its pool gone, the buffer on loan no longer counts as pooled, yet it keeps its storage
  // and can still be written.
  EXPECT_FALSE(b.is_pooled());
  ASSERT_TRUE(b.prepend_u16_be(1).ok());
  // With no pool to return to, the buffer is freed and logged as dropped, at position 100 - 2 =
  // 98. Its two bytes cause no warning, as it is a write buffer.
  b = BufRw();
  EXPECT_EQ(transcript(cap),
            (std::vector<Rec>{{Level::Debug, "Dropping BufRw { type Write position 98 pos_end 100 len 2 }"}}));
}

TEST(BufRw, UnpooledBufferIsDroppedNotStored) {
  Capture cap;
  { auto b = BufRw::new_read(16); }
  EXPECT_EQ(transcript(cap),
            (std::vector<Rec>{{Level::Debug, "Dropping BufRw { type Read position 0 pos_end 0 len 0 }"}}));
}

TEST(BufRw, MovedFromBufferIsInert) {
  BufRwPoolDb db("Test");
  auto pool = db.get_or_create_buf_pool(64);
  Capture cap;
  {
    auto a = db.take_read(64);
    receive(a, {1, 2});
    // The move takes over the storage, the cursor and the loan; a is left with length zero, so its
    // reads and prepends fail instead of touching memory that b now owns.
    BufRw b(std::move(a));
    EXPECT_EQ(b.remaining(), 2u);
    EXPECT_EQ(a.len(), 0u);  // NOLINT: inspecting the moved-from state on purpose
    EXPECT_FALSE(a.is_pooled());
    EXPECT_FALSE(a.read_u8().ok());
    EXPECT_FALSE(a.prepend_u8(1).ok());
    // Consumes the payload so that b returns to the pool without an unread-bytes warning.
    ASSERT_TRUE(b.bytes_skip(2).ok());
    cap.clear();
    { BufRw dead(std::move(a)); }  // an inert buffer's drop does nothing
    EXPECT_TRUE(cap.records().empty());
    // Dropping the inert object must not lower the loan count, because b still holds the one real
    // loan.
    EXPECT_EQ(pool->on_loan(), 1);
  }
  EXPECT_EQ(pool->on_loan(), 0);
  EXPECT_EQ(pool->stored(), 1u);

  // Move assignment drops the buffer it overwrites.
  auto x = db.take_write(64);
  auto y = db.take_write(64);
  EXPECT_EQ(pool->on_loan(), 2);
  // The buffer x held goes back to the pool and x takes over y's, so one loan ends and one buffer
  // is stored.
  x = std::move(y);
  EXPECT_EQ(pool->on_loan(), 1);
  EXPECT_EQ(pool->stored(), 1u);
  BufRw& same = x;
  // Source and target are the same object here; an assignment that dropped its old buffer first
  // would lose the storage it is about to keep.
  x = std::move(same);  // a self-move leaves it live
  EXPECT_EQ(x.len(), 64u);
}

// A buffer stored in a pool whose storage grows must survive the move.
TEST(BufRwPool, ManyBuffersSurviveStackGrowth) {
  BufRwPoolDb db("Test");
  std::vector<BufRw> held;
  for (int i = 0; i < 40; ++i) {
    // No space is reserved in held, so the buffers on loan are also relocated as the vector grows.
    held.push_back(db.take_write(16));
    ASSERT_TRUE(held.back().prepend_u8(static_cast<std::uint8_t>(i)).ok());
  }
  held.clear();
  auto pool = db.get_or_create_buf_pool(16);
  EXPECT_EQ(pool->stored(), 40u);
  EXPECT_EQ(pool->len_max(), 40u);
  // Last in, first out: held was cleared front to back, so 39 was stored last.
  auto b = db.take_write(16);
  // Byte 15 is where each one-byte record landed in its 16-byte buffer, so its value tells which
  // buffer came back.
  EXPECT_EQ(b.raw()[15], 39);
}

// A burst that takes more buffers than the pool keeps: the spare ones are
// freed as they come back (ASan sees a leak or a double free), the pool
// keeps its bound and still lends the ones it kept.
TEST(BufRwPool, BurstGivesSpareBuffersBack) {
  BufRwPoolDb db("Test");
  // Written in terms of the limit, so the burst exceeds it by 20 whatever its value.
  const std::size_t burst = BufRwPool::STORED_MAX + 20;
  std::vector<BufRw> held;
  for (std::size_t i = 0; i < burst; ++i) held.push_back(db.take_read(16));
  auto pool = db.get_or_create_buf_pool(16);
  EXPECT_EQ(pool->on_loan(), static_cast<std::int32_t>(burst));
  held.clear();
  // Buffers that are freed because the pool is full must still be taken off the loan count.
  EXPECT_EQ(pool->on_loan(), 0);
  EXPECT_EQ(pool->stored(), BufRwPool::STORED_MAX);
  auto b = db.take_write(16);
  EXPECT_TRUE(b.is_pooled());
  // The count goes down by one, which shows that the buffer came from the stored ones and was not
  // newly made.
  EXPECT_EQ(pool->stored(), BufRwPool::STORED_MAX - 1);
}

// ---------------------------------------------------------------------------
// Per-thread registries

// Runs `f` on a fresh thread, so it sees registries created just for it.
void on_new_thread(const std::function<void()>& f) {
  std::thread t(f);
  // Joining before returning keeps alive whatever f captured by reference, and the thread's work
  // is done when the caller goes on.
  t.join();
}

TEST(Local, RegistriesNameTheirPools) {
  on_new_thread([] {
    namespace local = quarnrtd::local;
    // Zero pools can be expected only on a fresh thread; the thread running the tests may have
    // filled its registries in an earlier test.
    EXPECT_EQ(local::ospf_buf_pool().pool_count(), 0u);
    EXPECT_EQ(local::bgp_buf_pool().pool_count(), 0u);
    {
      auto w = local::ospf_buf_pool_take_write(1500);
      auto r = local::ospf_buf_pool_take_read(1400);
      auto bw = local::bgp_buf_pool_take_write();
      auto br = local::bgp_buf_pool_take_read();
      EXPECT_EQ(w.buf_type(), BufRwType::Write);
      EXPECT_EQ(w.position(), 1500u);
      EXPECT_EQ(r.buf_type(), BufRwType::Read);
      EXPECT_EQ(r.len(), 1400u);
      EXPECT_EQ(bw.len(), 4096u);
      EXPECT_EQ(bw.position(), 4096u);
      EXPECT_EQ(br.len(), 4096u);
      EXPECT_EQ(br.buf_type(), BufRwType::Read);
    }
    auto& ospf = local::ospf_buf_pool();
    auto& bgp = local::bgp_buf_pool();
    EXPECT_EQ(ospf.client_name(), "OSPF Protocol");
    EXPECT_EQ(bgp.client_name(), "BGPv4 Protocol");
    // The OSPF lengths 1500 and 1400 give two pools, while both BGP buffers have 4096 bytes and
    // share one.
    EXPECT_EQ(ospf.pool_count(), 2u);
    EXPECT_EQ(bgp.pool_count(), 1u);
    EXPECT_EQ(ospf.get_or_create_buf_pool(1500)->stored(), 1u);
    // The two BGP buffers were on loan at the same time, so the second could not reuse the first
    // and both are stored now.
    EXPECT_EQ(bgp.get_or_create_buf_pool(4096)->stored(), 2u);
    EXPECT_EQ(bgp.get_or_create_buf_pool(4096)->client_name(), "BGPv4 Protocol");
  });
}

TEST(Local, EachThreadHasItsOwnRegistries) {
  // The address stays valid for the comparison, because this thread waits for the other one to
  // finish.
  const bufrw::BufRwPoolDb* here = &quarnrtd::local::ospf_buf_pool();
  { auto b = quarnrtd::local::ospf_buf_pool_take_write(777); }
  on_new_thread([here] {
    EXPECT_NE(&quarnrtd::local::ospf_buf_pool(), here);
    EXPECT_EQ(quarnrtd::local::ospf_buf_pool().pool_count(), 0u);
  });
  // The length 777 is used by no other test here, so the one stored buffer is the one returned
  // above, untouched by the other thread.
  EXPECT_EQ(quarnrtd::local::ospf_buf_pool().get_or_create_buf_pool(777)->stored(), 1u);
}

}  // namespace
