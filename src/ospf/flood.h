// The flooding procedure (RFC 2328 section 13), flood.cc: every LSA that
// enters a link-state database passes through it. An install's verdict
// (`FloodActionLsa`, ls_db.h) decides what happens next: the superseded
// instance leaves the retransmission lists, the interfaces and neighbours
// that must get the new one are chosen (section 13.3), it goes on those
// neighbours' retransmission lists and on the interfaces' flood queues,
// and the received LSA is acknowledged or not (section 13.5, in
// ospf_lsack.cc). Copies of our own LSAs that come back newer than ours
// are reclaimed or flushed (section 13.4), at most once per MinLSInterval
// and LSA (the database holds later answers). Nothing is sent while an
// LSA is installed: the area's flood step sends every interface's queue
// once per pass, so that the LSAs of one pass share LS Update packets.
//
// The procedure's steps are members of OspfArea and OspfInst (their
// "Flooding" sections), as they work on the area's and the instance's
// databases and children; this header holds the records they pass.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"

namespace quarnrtd::ospf {

class Lsa;

// Which own LSA to flush, and an area in which an area-scope one stays.
struct FlushLsa {
  packet::ospfv2::LsaHdrKey lsa_key;
  std::optional<packet::ospf::AreaId> skip_area;

  void debug_fmt(std::string& out) const;
};

// How many neighbour retransmission lists each wrapping own LSA (sequence
// number 0x7FFFFFFF at MaxAge) was put on. Entries are never removed.
struct OspfAreaRwLsaCount {
  std::shared_ptr<Lsa> lsa;
  std::uint64_t lsa_count = 0;

  void debug_fmt(std::string& out) const;
};
struct OspfAreaRwLsaCountDb {
  std::vector<OspfAreaRwLsaCount> entries;

  // One more for the entry of the LSA's key (created with 1).
  void inc_count(const std::shared_ptr<Lsa>& lsa);
  // The count of the key, 0 without an entry.
  std::uint64_t count(const packet::ospfv2::LsaHdrKey& key) const;
  void debug_fmt(std::string& out) const;
};

}  // namespace quarnrtd::ospf
