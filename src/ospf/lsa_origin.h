// Origination of this router's own LSAs: what to build (`BuildLsa`), the
// builders of each body, the choice of sequence number and Link State ID,
// and the refresh that makes the next instance of an LSA we already own.
//
// `originate_lsa` is the one entry point for new instances. It builds the
// body from the state the request's area, interface or prefix has when it
// runs, skips the origination when the stored instance carries the same
// body, picks the sequence number from the stored instance, encodes the LSA
// once to set its checksum and hands it to the scope's store-and-flood
// (area database for types 1 to 4, the AS database for type 5). Nothing
// here keeps state: the database is the only memory of what was sent, so
// it numbers the new instance (`LsDb::own_seq_next`: on from the stored or
// recently reaped instance, or the held instance's own number), and
// MinLSInterval and the sequence-number wrap are its business too. A
// stored instance at 0x7FFFFFFF means a wrap is in progress: nothing is
// originated until every neighbour has acknowledged its flush and the
// ageing code has reaped it, after which the next origination starts
// again at 0x80000001.
//
// Summary and AS-external LSAs take their Link State ID from
// `own_lsa_id_for_prefix`, so that two prefixes sharing a network address
// (10.0.0.0/8 and 10.0.0.0/16) get different ids and never replace each
// other; flushing one uses the same function to find its key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <fmt/format.h>

#include "base/src/debug.h"
#include "base/src/ip.h"
#include "base/src/result.h"
#include "packet/src/ospf.h"
#include "packet/src/ospfv2.h"
#include "src/ospf/lsa.h"

namespace quarnrtd::ospf {

class LsDb;
class OspfArea;
class OspfInst;
class OspfIntf;
struct MyRouter;

// The metric type of an AS-external route: Type2 sets the E bit.
enum class ExternMetricType : std::uint8_t { Type1 = 0, Type2 = 1 };
std::string_view name(ExternMetricType t);
inline void debug_fmt(std::string& out, ExternMetricType t) { out.append(name(t)); }

// Which own LSA to build.
struct BuildLsa {
  // This router's Router-LSA for the area.
  struct Router {
    std::shared_ptr<OspfArea> area;
  };
  // The Network-LSA of a broadcast interface on which this router is DR.
  struct Network {
    std::shared_ptr<OspfArea> area;
    std::shared_ptr<OspfIntf> intf;
  };
  // A type 3 summary of `prefix` into `area`.
  struct NetworkSummary {
    std::shared_ptr<OspfArea> area;
    base::Ipv4Net prefix;
    packet::ospf::Metric metric;
  };
  // A type 4 summary of the AS boundary router `asbr` into `area`.
  struct AsbrSummary {
    std::shared_ptr<OspfArea> area;
    packet::ospf::RouterId asbr;
    packet::ospf::Metric metric;
  };
  // An AS-external LSA of `prefix`, flooded through the whole AS.
  struct AsExternal {
    base::Ipv4Net prefix;
    ExternMetricType metric_type = ExternMetricType::Type2;
    packet::ospf::Metric metric;
  };
  std::variant<Router, Network, NetworkSummary, AsbrSummary, AsExternal> v;

  static BuildLsa router(std::shared_ptr<OspfArea> area) { return BuildLsa{Router{std::move(area)}}; }
  static BuildLsa network(std::shared_ptr<OspfArea> area, std::shared_ptr<OspfIntf> intf) {
    return BuildLsa{Network{std::move(area), std::move(intf)}};
  }
  static BuildLsa network_summary(std::shared_ptr<OspfArea> area, base::Ipv4Net prefix, packet::ospf::Metric metric) {
    return BuildLsa{NetworkSummary{std::move(area), prefix, metric}};
  }
  static BuildLsa asbr_summary(std::shared_ptr<OspfArea> area, packet::ospf::RouterId asbr,
                               packet::ospf::Metric metric) {
    return BuildLsa{AsbrSummary{std::move(area), asbr, metric}};
  }
  static BuildLsa as_external(base::Ipv4Net prefix, ExternMetricType metric_type, packet::ospf::Metric metric) {
    return BuildLsa{AsExternal{prefix, metric_type, metric}};
  }

  // The LS type of the LSA this request builds.
  packet::ospfv2::LsaType lsa_type() const;
  // The area whose database receives the LSA; null for AS-external.
  const std::shared_ptr<OspfArea>* area() const;

  // Router(AreaId(0.0.0.0)), Network(AreaId(0.0.0.0), IntfId(3) 10.0.0.1/24),
  // NetworkSummary(AreaId(0.0.0.0), 10.1.0.0/16, Metric(10)),
  // AsbrSummary(AreaId(0.0.0.0), RouterId(10.0.0.9), Metric(20)),
  // AsExternal(192.168.1.0/24, Type2, Metric(20))
  void debug_fmt(std::string& out) const;
};

// A built body: its Link State ID, the body and its length on the wire
// (without the 20-byte header).
struct LsaBodyBuilt {
  packet::ospf::LinkStateId lsa_id;
  LsaBody body;
  std::uint16_t body_len = 0;
};

// Builds the requested LSA and hands it to the database and flooding. A
// Network-LSA that the interface no longer wants (we are not DR, or fully
// adjacent to nobody there) is flushed instead, when the database holds a
// live instance of ours.
void originate_lsa(OspfInst& ospf_inst, const BuildLsa& build);
// Flushes our live Network-LSA of the interface's network; nothing when
// there is none.
void flush_network_lsa(OspfInst& ospf_inst, OspfArea& area, const OspfIntf& intf);

// The new instance for the request, checksum set; null when nothing is to
// be originated (unchanged contents, wrap in progress, or an error, which
// is logged).
std::shared_ptr<Lsa> build_origin_lsa(OspfInst& ospf_inst, const BuildLsa& build);
// Our current instance for the request, numbered one above `above` (the
// sequence number of a copy of ours that the network holds), whatever the
// database stores; null when `above` is 0x7FFFFFFF or on an error
// (logged).
std::shared_ptr<Lsa> build_origin_lsa_above(OspfInst& ospf_inst, const BuildLsa& build,
                                            packet::ospf::LsaSeqNum above);

// The request's LS id, body and length. `ls_db` is the database of the
// request's scope, which assigns the LS id of summary and AS-external LSAs.
base::Result<LsaBodyBuilt> build_lsa_body(const BuildLsa& build, const MyRouter& my_router, const LsDb& ls_db);

// The area's Router-LSA body: one link at most per interface, in the
// area's interface order; B and E flags from the router class.
LsaBodyBuilt new_router_lsa_body(const MyRouter& my_router, const OspfArea& area);
// The interface's link of the Router-LSA, if it contributes one.
std::optional<packet::ospf::RouterLink> new_router_lsa_link(const OspfIntf& intf);
// The Network-LSA body of an interface on which we are DR: our router id
// first, then the Full neighbours in the interface's order.
base::Result<LsaBodyBuilt> new_network_lsa_body(packet::ospf::RouterId router_id, const OspfIntf& intf);
// Summary body (type 3 and 4 alike) carrying the prefix's mask.
LsaBodyBuilt new_summary_lsa_body(packet::ospf::LinkStateId lsa_id, const base::Ipv4Net& prefix,
                                  packet::ospf::Metric metric);
// AS-external body: forwarding address 0.0.0.0 and route tag 0, always.
LsaBodyBuilt new_external_lsa_body(packet::ospf::LinkStateId lsa_id, const base::Ipv4Net& prefix,
                                   ExternMetricType metric_type, packet::ospf::Metric metric);

// Encodes the LSA once and stores the Fletcher checksum in `hdr`, which
// must hold none yet. False (logged) when the LSA cannot be encoded; the
// header then keeps no checksum and the LSA must not be originated.
bool lsa_update_checksum(packet::ospfv2::LsaHdr& hdr, const LsaBody& body);

// The next instance of an own LSA: age 0, sequence number + 1, checksum
// recomputed. `lsa` is not changed. An LSA at 0x7FFFFFFF is refused: its
// successor belongs after the wrap, which the database completes.
base::Result<std::shared_ptr<Lsa>> refresh(const Lsa& lsa);

// The Link State ID of our summary (type 3) or AS-external LSA of
// `prefix`: the one an own stored LSA of that type and mask already has
// (the network address, or that address with all host bits set), else the
// network address when no own LSA of the type uses it, else the address
// with the host bits set when that is free (RFC 2328 appendix E); none,
// logged as an error, when both are taken.
std::optional<packet::ospf::LinkStateId> own_lsa_id_for_prefix(const LsDb& ls_db, packet::ospf::RouterId me,
                                                               packet::ospfv2::LsaType lsa_type,
                                                               const base::Ipv4Net& prefix);

}  // namespace quarnrtd::ospf

QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::ExternMetricType)
QUARNRTD_DEBUG_FORMATTER(quarnrtd::ospf::BuildLsa)
