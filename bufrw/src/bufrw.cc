/*
 * Implements a byte buffer whose cursor and end mark bound what may be read, and the pools that
 * recycle such buffers by length. A take from the registry finds or makes the pool for that exact
 * length, which hands out a stored buffer or builds a new one. Dropping a live buffer runs the
 * release step, which moves it back into its pool, or frees it when the pool is full or gone.
 * Buffers hold their pool only weakly, so one on loan may outlive it. Drops change the pool's
 * counters and store without a lock, so a pool and its buffers need outside serialisation if
 * threads share them.
 */
#include "bufrw/src/bufrw.h"

#include <algorithm>
#include <limits>

#include "base/src/debug.h"
#include "base/src/log.h"

namespace bufrw {

static constexpr std::string_view LOG_TARGET = "bufrw";

std::string_view to_string(BufRwType t) {
  switch (t) {
    case BufRwType::Read:
      return "Read";
    case BufRwType::Write:
      return "Write";
  }
  return "Unknown";
}

// ---------------------------------------------------------------------------
// BufRw: construction, ownership and the drop

BufRw BufRw::new_private(BufRwType buf_type, std::size_t capacity, std::weak_ptr<BufRwPool> owner) {
  BufRw b;
  // Value-initialised: the content of fresh bytes is never relied on, but
  // zeroes keep a stray read of them deterministic.
  b.buf_.assign(capacity, 0);
  b.position_ = 0;
  b.pos_end_ = capacity;
  b.buf_type_ = buf_type;
  // Must be read before the next line moves the handle away, since a moved-from weak pointer
  // counts as expired.
  b.has_owner_ = !owner.expired();
  b.owner_ = std::move(owner);
  b.live_ = true;
  b.reset();
  return b;
}

BufRw BufRw::new_owner(BufRwType buf_type, std::size_t capacity, std::weak_ptr<BufRwPool> owner) {
  return new_private(buf_type, capacity, std::move(owner));
}

// The empty owner means release finds no pool to lock and frees the bytes.
BufRw BufRw::make(BufRwType buf_type, std::size_t capacity) { return new_private(buf_type, capacity, {}); }

BufRw BufRw::new_read(std::size_t capacity) { return make(BufRwType::Read, capacity); }

BufRw BufRw::new_write(std::size_t capacity) { return make(BufRwType::Write, capacity); }

// The scalars are only copied by the initialisers, so the source is made inert by hand. Clearing
// its live flag is what stops its destructor from releasing a buffer that now belongs to the new
// object.
BufRw::BufRw(BufRw&& o) noexcept
    : buf_(std::move(o.buf_)),
      position_(o.position_),
      pos_end_(o.pos_end_),
      buf_type_(o.buf_type_),
      owner_(std::move(o.owner_)),
      has_owner_(o.has_owner_),
      live_(o.live_) {
  o.buf_.clear();
  o.position_ = 0;
  o.pos_end_ = 0;
  o.owner_.reset();
  o.has_owner_ = false;
  o.live_ = false;
}

BufRw& BufRw::operator=(BufRw&& o) noexcept {
  // Without this test a self-move would release the buffer and then carry on with the emptied
  // object.
  if (this == &o) return *this;
  // The buffer being overwritten is dropped first, like any other.
  if (live_) release();
  buf_ = std::move(o.buf_);
  position_ = o.position_;
  pos_end_ = o.pos_end_;
  buf_type_ = o.buf_type_;
  owner_ = std::move(o.owner_);
  has_owner_ = o.has_owner_;
  live_ = o.live_;
  o.buf_.clear();
  o.position_ = 0;
  o.pos_end_ = 0;
  o.owner_.reset();
  o.has_owner_ = false;
  o.live_ = false;
  return *this;
}

BufRw::~BufRw() {
  if (live_) release();
}

// Runs for live buffers only. A Read buffer is checked for unread payload here, before the pool
// gets it, because the next take resets the cursor and the evidence would be gone.
void BufRw::release() {
  if (buf_type_ == BufRwType::Read) warn_if_not_empty("Recycle");
  // The lock fails both for an unpooled buffer and for one whose pool has been destroyed; both go
  // on to be freed below. A full pool refuses without moving anything, so the buffer is still
  // intact for that path as well.
  if (auto pool = owner_.lock()) {
    QTRACE("Replacing Buf into BufPool {}", display());
    // Moving out of *this leaves it inert, so nothing runs twice.
    if (pool->take_back(*this)) return;
  }
  QDEBUG("Dropping {}", display());
  live_ = false;
  // Swapping with an empty vector gives the memory back at once, whereas clear() would keep the
  // capacity.
  std::vector<std::uint8_t>().swap(buf_);
  owner_.reset();
}

// A writer starts at the end because records are prepended: with L = 1500 both marks become 1500,
// and a 20-byte prepend moves the cursor to 1480 for a payload of 20. A reader starts with no
// payload until the end mark is set. The bytes themselves are not cleared.
void BufRw::reset() {
  if (buf_type_ == BufRwType::Write) {
    position_ = buf_.size();
    pos_end_ = buf_.size();
  } else {
    position_ = 0;
    pos_end_ = 0;
  }
}

// ---------------------------------------------------------------------------
// Payload views

std::uint16_t BufRw::payload_len() const {
  if (pos_end_ < position_) {
    QERROR("Payload len is negative {} < {}", pos_end_, position_);
    return 0;
  }
  return static_cast<std::uint16_t>(pos_end_ - position_);
}

std::span<const std::uint8_t> BufRw::get_payload() const {
  if (position_ >= pos_end_) return {};
  return std::span<const std::uint8_t>(buf_).subspan(position_, pos_end_ - position_);
}

std::span<std::uint8_t> BufRw::get_payload_mut() {
  if (position_ >= pos_end_) return {};
  return std::span<std::uint8_t>(buf_).subspan(position_, pos_end_ - position_);
}

// Ignores the end mark on purpose: a freshly reset Read buffer has it at 0, so the ordinary
// payload view would be empty. After filling this space the caller must set the end mark to make
// the bytes readable.
std::span<std::uint8_t> BufRw::get_payload_raw() {
  if (position_ >= buf_.size()) return {};
  return std::span<std::uint8_t>(buf_).subspan(position_);
}

Result<std::vector<std::uint8_t>> BufRw::bytes_read_peek(std::uint16_t n_bytes, bool peek) {
  // Checking against the end mark is enough to stay inside the vector, because set_pos_end clamps
  // the mark to L.
  if (remaining() < n_bytes) return Error::eof();
  auto first = buf_.begin() + static_cast<std::ptrdiff_t>(position_);
  std::vector<std::uint8_t> out(first, first + n_bytes);
  if (!peek) position_ += n_bytes;
  return out;
}

Status BufRw::bytes_skip(std::uint64_t n_bytes) {
  if (remaining() < n_bytes) return Error::eof();
  position_ += n_bytes;
  return {};
}

void BufRw::warn_if_not_empty(std::string_view desc) const {
  if (pos_end_ > position_) {
    auto n = static_cast<std::int64_t>(pos_end_ - position_);
    // pos_end never exceeds L, so the unread bytes all lie in the vector.
    std::string bytes;
    base::debug_list(bytes, get_payload());
    QWARN("Read buffer {}, but still has {} bytes of unread payload {}", base::q(desc), n, bytes);
  } else if (pos_end_ < position_) {
    auto n = static_cast<std::int64_t>(pos_end_) - static_cast<std::int64_t>(position_);
    QERROR("Read buffer {}, but has negative {} bytes of unread payload", base::q(desc), n);
  }
}

// ---------------------------------------------------------------------------
// Cursor primitives

Status BufRw::seek(std::int64_t offset) {
  if (offset < 0) {
    // Negating INT64_MIN overflows; go through the unsigned magnitude.
    auto back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    if (back > position_) return Error::bad_seek();
    position_ -= back;
  } else {
    // Only wrap-around is refused here, not a position beyond L. Reads from there see nothing
    // remaining, and the write and prepend calls compare the cursor with L themselves.
    auto fwd = static_cast<std::uint64_t>(offset);
    if (fwd > std::numeric_limits<std::uint64_t>::max() - position_) return Error::bad_seek();
    position_ += fwd;
  }
  return {};
}

Status BufRw::read_into(std::span<std::uint8_t> out) {
  if (remaining() < out.size()) return Error::eof();
  if (!out.empty()) std::memcpy(out.data(), buf_.data() + position_, out.size());
  position_ += out.size();
  return {};
}

namespace {

// Shifts in the most significant byte first, whatever the host order: 0x12, 0x34 gives 0x12 and
// then 0x1234. The caller must have checked that sizeof(T) bytes are there.
template <class T>
T load_be(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
  return v;
}

// Fills from the last byte down, taking the low byte each time: 0x1234 puts 0x34 in p[1], then
// 0x12 in p[0].
template <class T>
void store_be(std::uint8_t* p, T v) {
  for (std::size_t i = sizeof(T); i-- > 0;) {
    p[i] = static_cast<std::uint8_t>(v & 0xFF);
    v = static_cast<T>(v >> 8);
  }
}

// The fixed-size prepend: the same checks as prepend_bytes, with a copy of
// known length the compiler turns into a few stores.
template <std::size_t N>
Result<std::size_t> prepend_fixed(BufRw& b, const std::uint8_t (&rec)[N]) {
  const std::uint64_t pos = b.position();
  // Both checks come before the copy, so a failure changes neither the bytes nor the cursor. With
  // the cursor at 1500 and N = 4, the record lands in 1496 to 1499 and the cursor ends at 1496;
  // the end mark stays put, so the payload grows by 4.
  if (pos < N) return Error::bad_seek();
  if (pos > b.len()) return Error::eof();
  std::memcpy(b.raw_mut().data() + (pos - N), rec, N);
  b.set_position(pos - N);
  return N;
}

}  // namespace

Result<std::uint8_t> BufRw::read_u8() {
  if (remaining() < 1) return Error::eof();
  return buf_[position_++];
}

Result<std::uint16_t> BufRw::read_u16_be() {
  if (remaining() < 2) return Error::eof();
  auto v = load_be<std::uint16_t>(buf_.data() + position_);
  position_ += 2;
  return v;
}

Result<std::uint32_t> BufRw::read_u32_be() {
  if (remaining() < 4) return Error::eof();
  auto v = load_be<std::uint32_t>(buf_.data() + position_);
  position_ += 4;
  return v;
}

Result<std::uint64_t> BufRw::read_u64_be() {
  if (remaining() < 8) return Error::eof();
  auto v = load_be<std::uint64_t>(buf_.data() + position_);
  position_ += 8;
  return v;
}

Result<std::uint16_t> BufRw::read_u16_ne() {
  std::uint16_t v;
  if (remaining() < sizeof v) return Error::eof();
  // Copied with memcpy because the cursor may stand at an address not aligned for the type.
  std::memcpy(&v, buf_.data() + position_, sizeof v);
  position_ += sizeof v;
  return v;
}

Result<std::uint32_t> BufRw::read_u32_ne() {
  std::uint32_t v;
  if (remaining() < sizeof v) return Error::eof();
  std::memcpy(&v, buf_.data() + position_, sizeof v);
  position_ += sizeof v;
  return v;
}

Result<std::int32_t> BufRw::read_i32_be() {
  auto r = read_u32_be();
  if (!r) return std::move(r).error();
  // Reinterprets the same 32 bits as two's complement, so 0xFFFFFFFF becomes -1.
  return static_cast<std::int32_t>(*r);
}

Status BufRw::write_bytes(std::span<const std::uint8_t> in) {
  // The first test protects the unsigned subtraction in the second, which would wrap for a cursor
  // beyond L. The limit is L and not the end mark, and the end mark is not moved by writing.
  if (position_ > buf_.size() || buf_.size() - position_ < in.size()) return Error::eof();
  if (!in.empty()) std::memcpy(buf_.data() + position_, in.data(), in.size());
  position_ += in.size();
  return {};
}

Status BufRw::write_u8(std::uint8_t v) { return write_bytes(std::span<const std::uint8_t>(&v, 1)); }

Status BufRw::write_u16_be(std::uint16_t v) {
  std::uint8_t b[2];
  store_be(b, v);
  return write_bytes(b);
}

Status BufRw::write_u32_be(std::uint32_t v) {
  std::uint8_t b[4];
  store_be(b, v);
  return write_bytes(b);
}

// Seek back k, write, seek back k, done as one step: either the record is
// in place in front of the cursor or nothing changed.
Result<std::size_t> BufRw::prepend_bytes(std::span<const std::uint8_t> in) {
  const std::size_t k = in.size();
  if (position_ < k) return Error::bad_seek();
  // A cursor moved beyond L by a seek: the write after the seek back would
  // run past the vector.
  if (position_ > buf_.size()) return Error::eof();
  position_ -= k;
  if (k != 0) std::memcpy(buf_.data() + position_, in.data(), k);
  return k;
}

Result<std::size_t> BufRw::prepend_u8(std::uint8_t v) {
  const std::uint8_t b[1] = {v};
  return prepend_fixed(*this, b);
}

Result<std::size_t> BufRw::prepend_u16_be(std::uint16_t v) {
  std::uint8_t b[2];
  store_be(b, v);
  return prepend_fixed(*this, b);
}

Result<std::size_t> BufRw::prepend_u32_be(std::uint32_t v) {
  std::uint8_t b[4];
  store_be(b, v);
  return prepend_fixed(*this, b);
}

Result<std::size_t> BufRw::prepend_u64_be(std::uint64_t v) {
  std::uint8_t b[8];
  store_be(b, v);
  return prepend_fixed(*this, b);
}

Result<std::size_t> BufRw::prepend_u16_ne(std::uint16_t v) {
  std::uint8_t b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  return prepend_fixed(*this, b);
}

Result<std::size_t> BufRw::prepend_u32_ne(std::uint32_t v) {
  std::uint8_t b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  return prepend_fixed(*this, b);
}

Result<std::size_t> BufRw::prepend_zeros(std::size_t k) {
  if (position_ < k) return Error::bad_seek();
  if (position_ > buf_.size()) return Error::eof();
  position_ -= k;
  // The zeros must really be written, since a recycled buffer still holds the bytes of its earlier
  // use.
  if (k != 0) std::memset(buf_.data() + position_, 0, k);
  return k;
}

// ---------------------------------------------------------------------------
// Text forms

std::string BufRw::display() const {
  // Signed, so a cursor past the end mark shows as a negative length: position 10 and pos_end 4
  // print len -6.
  auto len = static_cast<std::int64_t>(pos_end_) - static_cast<std::int64_t>(position_);
  return fmt::format("BufRw {{ type {} position {} pos_end {} len {} }}", to_string(buf_type_), position_, pos_end_,
                     len);
}

void BufRw::debug_fmt(std::string& out) const {
  std::string cursor;
  // The cursor is rendered to its own string first and then inserted unquoted as a nested struct.
  // It shows the whole vector, not just the payload.
  base::DebugStruct(cursor, "Cursor").field("inner", buf_).field("pos", position_).finish();
  base::DebugStruct(out, "BufRw")
      .field_raw("buf", cursor)
      .field("pos_end", pos_end_)
      .field_raw("buf_type", to_string(buf_type_))
      .field_raw("owner", "(Weak)")
      .finish();
}

// ---------------------------------------------------------------------------
// BufRwPool

BufRwPool::BufRwPool(std::string client_name, std::uint64_t buf_len)
    : client_name_(std::move(client_name)), buf_len_(buf_len) {}

// Stored buffers are freed with their pool. They were already checked for
// unread payload when they came back, so they only log the drop.
BufRwPool::~BufRwPool() {
  for (auto& b : bufs_) {
    if (!b.live_) continue;
    QDEBUG("Dropping {}", b.display());
    // Keeps the vector's element destructors from running release, which would repeat the
    // unread-payload warning, as stored buffers keep their old cursor until they are taken again.
    b.live_ = false;
  }
}

std::shared_ptr<BufRwPool> BufRwPool::make(std::string client_name, std::uint64_t buf_len) {
  return std::make_shared<BufRwPool>(std::move(client_name), buf_len);
}

BufRw BufRwPool::take(BufRwType buf_type, std::weak_ptr<BufRwPool> owner) {
  on_loan_ += 1;
  BufRw buf;
  if (!bufs_.empty()) {
    // The target is still inert, so this assignment releases nothing. The last buffer returned is
    // the first reused.
    buf = std::move(bufs_.back());
    bufs_.pop_back();
    QTRACE("BufRwPool: Pool '{}:{}' Recycling buffer", client_name_, buf_len_);
    // A stored buffer keeps the owner it was made with.
    buf.set_type(buf_type);
    // Has to follow set_type, because reset places the cursor by type and a buffer returned as
    // Read may go out again as Write.
    buf.reset();
  } else {
    QDEBUG("BufRwPool: Pool '{}:{}' Create new buffer", client_name_, buf_len_);
    buf = BufRw::new_owner(buf_type, buf_len_, std::move(owner));
  }
  if (on_loan_ > on_loan_max_) {
    on_loan_max_ = on_loan_;
    QDEBUG("BufRwPool: Pool '{}:{}' New on-loan highwater mark {}", client_name_, buf_len_, on_loan_max_);
  }
  return buf;
}

bool BufRwPool::take_back(BufRw& buf) {
  // Counted before the capacity test, because the loan ends whether the buffer is stored or freed.
  on_loan_ -= 1;
  if (bufs_.size() >= STORED_MAX) return false;
  // The move leaves the caller's buffer inert, which is how release ends without freeing it.
  bufs_.push_back(std::move(buf));
  if (bufs_.size() > len_max_) {
    len_max_ = bufs_.size();
    QDEBUG("BufRwPool: Pool '{}:{}' New stored highwater mark {}", client_name_, buf_len_, len_max_);
  }
  return true;
}

// ---------------------------------------------------------------------------
// BufRwPoolDb

std::shared_ptr<BufRwPool> BufRwPoolDb::get_or_create_buf_pool(std::uint64_t buf_len) {
  // Indexing inserts a null handle for a length not seen before, and the next line fills it.
  // Lengths are matched exactly, so 1500 and 1501 get separate pools.
  auto& slot = db_[buf_len];
  if (!slot) slot = BufRwPool::make(client_name_, buf_len);
  return slot;
}

// The takes work on the registry's own handle, so a take costs one hash
// lookup and no extra strong reference.
BufRw BufRwPoolDb::take_read(std::uint64_t buf_len) {
  auto& slot = db_[buf_len];
  if (!slot) slot = BufRwPool::make(client_name_, buf_len);
  // The handle is passed along so that a newly made buffer can refer back to this pool; a recycled
  // one ignores it.
  return slot->take_read(slot);
}

BufRw BufRwPoolDb::take_write(std::uint64_t buf_len) {
  auto& slot = db_[buf_len];
  if (!slot) slot = BufRwPool::make(client_name_, buf_len);
  return slot->take_write(slot);
}

}  // namespace bufrw
