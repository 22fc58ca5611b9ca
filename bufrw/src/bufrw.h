// Packet buffers: a fixed-length byte vector with a cursor and an end mark.
//
// Writers prepend: a body is written first and its headers are put in front
// of it, without moving bytes. Readers take bytes from the cursor up to the
// end mark (`pos_end`), never past it, so a short packet can never be read
// into stale bytes of an earlier, longer one. Buffers come from pools; the
// destructor of a pooled buffer gives it back to its pool, so in steady
// state no packet costs an allocation. A buffer is move-only; a moved-from
// buffer is inert and never returns to a pool.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/src/result.h"

namespace bufrw {

using base::Error;
using base::Result;
using base::Status;

enum class BufRwType : std::uint8_t { Read = 0, Write = 1 };
std::string_view to_string(BufRwType t);

class BufRwPool;

class BufRw {
 public:
  // An inert, empty buffer (length 0), as left behind by a move.
  BufRw() = default;
  static BufRw new_private(BufRwType buf_type, std::size_t capacity, std::weak_ptr<BufRwPool> owner);
  static BufRw new_owner(BufRwType buf_type, std::size_t capacity, std::weak_ptr<BufRwPool> owner);
  // An unpooled buffer.
  static BufRw make(BufRwType buf_type, std::size_t capacity);
  static BufRw new_read(std::size_t capacity);
  static BufRw new_write(std::size_t capacity);

  BufRw(BufRw&& o) noexcept;
  BufRw& operator=(BufRw&& o) noexcept;
  BufRw(const BufRw&) = delete;
  BufRw& operator=(const BufRw&) = delete;
  ~BufRw();  // the drop: back to the pool, or freed

  void set_type(BufRwType t) { buf_type_ = t; }
  BufRwType buf_type() const { return buf_type_; }
  // Write: position = pos_end = L; Read: both 0.
  void reset();

  // L, the fixed length of the byte vector.
  std::size_t len() const { return buf_.size(); }
  std::uint64_t position() const { return position_; }
  std::uint64_t pos_end() const { return pos_end_; }
  // Moves the cursor to an absolute offset (may lie beyond the end mark;
  // reads there fail).
  void set_position(std::uint64_t p) { position_ = p; }
  // Moves the end mark; a reader narrows the payload to one record with it.
  // Clamped to L.
  void set_pos_end(std::uint64_t e) { pos_end_ = e > buf_.size() ? buf_.size() : e; }

  // pos_end - position as 16 bits; a negative difference logs an error and
  // gives 0.
  std::uint16_t payload_len() const;
  std::span<const std::uint8_t> get_payload() const;
  std::span<std::uint8_t> get_payload_mut();
  // [position, L): the space a socket receive writes into.
  std::span<std::uint8_t> get_payload_raw();
  void set_payload_raw(std::uint64_t payload_end) { set_pos_end(payload_end); }

  Result<std::vector<std::uint8_t>> bytes_read(std::uint16_t n_bytes) { return bytes_read_peek(n_bytes, false); }
  Result<std::vector<std::uint8_t>> bytes_read_peek(std::uint16_t n_bytes, bool peek);
  Status bytes_skip(std::uint64_t n_bytes);

  // Logs unread payload of a Read buffer (warn), or a negative unread
  // length (error); `desc` is shown quoted.
  void warn_if_not_empty(std::string_view desc) const;

  // --- cursor primitives used by every codec ---
  // Bytes a reader may still take: pos_end - position, or 0.
  std::uint64_t remaining() const { return pos_end_ > position_ ? pos_end_ - position_ : 0; }
  // Relative seek; a result below 0 fails with the seek error and leaves the
  // cursor unchanged.
  Status seek(std::int64_t offset);

  // Reads k bytes at the cursor (bounded by the end mark), advancing it; on
  // failure the cursor is unchanged and the error is "failed to fill whole
  // buffer".
  Status read_into(std::span<std::uint8_t> out);
  Result<std::uint8_t> read_u8();
  Result<std::uint16_t> read_u16_be();
  Result<std::uint32_t> read_u32_be();
  Result<std::uint64_t> read_u64_be();
  Result<std::uint16_t> read_u16_ne();  // host order (netlink)
  Result<std::uint32_t> read_u32_ne();
  Result<std::int32_t> read_i32_be();

  // Overwrites k bytes at the cursor and advances it; fails with the end-of-
  // data error when fewer than k bytes remain before L.
  Status write_bytes(std::span<const std::uint8_t> in);
  Status write_u8(std::uint8_t v);
  Status write_u16_be(std::uint16_t v);
  Status write_u32_be(std::uint32_t v);

  // Prepends a record: seek back k, write it, seek back k. Fails with the
  // seek error (nothing written) when fewer than k bytes lie before the
  // cursor. Returns k.
  Result<std::size_t> prepend_bytes(std::span<const std::uint8_t> in);
  Result<std::size_t> prepend_u8(std::uint8_t v);
  Result<std::size_t> prepend_u16_be(std::uint16_t v);
  Result<std::size_t> prepend_u32_be(std::uint32_t v);
  Result<std::size_t> prepend_u64_be(std::uint64_t v);
  Result<std::size_t> prepend_u16_ne(std::uint16_t v);
  Result<std::size_t> prepend_u32_ne(std::uint32_t v);
  Result<std::size_t> prepend_zeros(std::size_t k);

  // The whole vector (for tests and checksums over a known range).
  std::span<const std::uint8_t> raw() const { return buf_; }
  std::span<std::uint8_t> raw_mut() { return buf_; }

  // "BufRw { type Write position 1452 pos_end 1500 len 48 }"
  std::string display() const;
  // BufRw { buf: ..., pos_end: ..., buf_type: ..., owner: ... }
  void debug_fmt(std::string& out) const;

  bool is_pooled() const { return !owner_.expired(); }

 private:
  friend class BufRwPool;
  void release();

  std::vector<std::uint8_t> buf_;
  std::uint64_t position_ = 0;
  std::uint64_t pos_end_ = 0;
  BufRwType buf_type_ = BufRwType::Read;
  std::weak_ptr<BufRwPool> owner_;
  bool has_owner_ = false;  // created by a pool (owner may since be gone)
  bool live_ = false;       // false once moved from
};

class BufRwPool : public std::enable_shared_from_this<BufRwPool> {
 public:
  BufRwPool(std::string client_name, std::uint64_t buf_len);
  ~BufRwPool();
  static std::shared_ptr<BufRwPool> make(std::string client_name, std::uint64_t buf_len);

  BufRw take(BufRwType buf_type, std::weak_ptr<BufRwPool> owner);
  BufRw take_read(std::weak_ptr<BufRwPool> owner) { return take(BufRwType::Read, std::move(owner)); }
  BufRw take_write(std::weak_ptr<BufRwPool> owner) { return take(BufRwType::Write, std::move(owner)); }
  // Ends the loan of a returned buffer and stores it (moved from `buf`),
  // up to STORED_MAX of them; false when the pool is full and the caller
  // frees it. Only the drop of a buffer calls it.
  bool take_back(BufRw& buf);
  // A burst (the acknowledgements of a whole database) may take a
  // thousand buffers at once; the pool keeps what steady state reuses and
  // gives the rest back.
  static constexpr std::size_t STORED_MAX = 64;

  const std::string& client_name() const { return client_name_; }
  std::uint64_t buf_len() const { return buf_len_; }
  std::int32_t on_loan() const { return on_loan_; }
  std::int32_t on_loan_max() const { return on_loan_max_; }
  std::size_t len_max() const { return len_max_; }
  std::size_t stored() const { return bufs_.size(); }

 private:
  std::vector<BufRw> bufs_;
  std::string client_name_;
  std::uint64_t buf_len_;
  std::int32_t on_loan_ = 0;
  std::int32_t on_loan_max_ = 0;
  std::size_t len_max_ = 0;
};

class BufRwPoolDb {
 public:
  explicit BufRwPoolDb(std::string client_name) : client_name_(std::move(client_name)) {}
  std::shared_ptr<BufRwPool> get_or_create_buf_pool(std::uint64_t buf_len);
  BufRw take_read(std::uint64_t buf_len);
  BufRw take_write(std::uint64_t buf_len);
  const std::string& client_name() const { return client_name_; }
  std::size_t pool_count() const { return db_.size(); }

 private:
  std::unordered_map<std::uint64_t, std::shared_ptr<BufRwPool>> db_;
  std::string client_name_;
};

}  // namespace bufrw

#include <fmt/format.h>
#include "base/src/debug.h"
QUARNRTD_METHOD_FORMATTER(bufrw::BufRw, display)
