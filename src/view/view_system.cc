// The System views: the overview and the OS interface list.
#include "src/view/view_system.h"

#include <optional>
#include <string>
#include <vector>

#include "base/src/debug.h"
#include "base/src/log.h"
#include "src/os/os_intf.h"
#include "src/view/op_cmd.h"
#include "src/view/view_out.h"

namespace quarnrtd {

static constexpr std::string_view LOG_TARGET = "quarnrtd::op_cmd";

namespace {

// A full interface record in a list: the table's interface itself, not a
// copy.
struct OsIntfRef {
  // Borrowed from the interface table, so it must stay valid until the list has been written.
  const os_intf::OsIntf* intf;
};

template <class J>
void to_json(J& j, const OsIntfRef& r) {
  // Resolved by the type of `*r.intf`, so the record takes the form defined beside `OsIntf`.
  to_json(j, *r.intf);
}

}  // namespace

base::Result<std::string> SystemRequest::gen_json_string(Flags flags, const System& system) const {
  QTRACE("gen_json_string {}", base::dbg(*this));
  if (const auto* intfs = std::get_if<Intfs>(&v)) return request_intfs(flags, system, intfs->name);
  // Of the flags only JSON_PRETTY matters here; DETAIL, SORT and JSON_LINES leave the overview
  // unchanged.
  return json_fn(system.overview(), flags);
}

base::Result<std::string> SystemRequest::request_intfs(Flags flags, const System& system,
                                                       const std::optional<std::string>& name) {
  // Holds one name at most, and stays empty when the request names no interface.
  std::vector<std::string> filter;
  if (name) filter.push_back(*name);
  const std::vector<const os_intf::OsIntf*> selected = system.rw.os_intf_db.snapshot_with_filter(filter);
  // Both branches end in `json_list`, so a request for one name is still answered as a list. They
  // differ in record type and in the order used under SORT.
  if (flags.contains(Flags::DETAIL)) {
    std::vector<OsIntfRef> list;
    list.reserve(selected.size());
    for (const auto* i : selected) list.push_back(OsIntfRef{i});
    return json_list(list, flags, [](const OsIntfRef& a, const OsIntfRef& b) {
      return os_intf::OsIntf::order_by_id(a.intf, b.intf);
    });
  }
  std::vector<os_intf::OsIntfBrief> list = os_intf::system_intfs_to_brief(selected);
  return json_list(list, flags, [](const os_intf::OsIntfBrief& a, const os_intf::OsIntfBrief& b) { return a < b; });
}

}  // namespace quarnrtd
