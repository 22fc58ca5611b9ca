// Texts of the errors the OS layer reports: the kind of an errno as error
// texts name it, and the diagnostic form of a base::Error. Shared by the
// netlink client and the raw OSPF socket; depends on nothing above base/.
#pragma once

#include <string>
#include <string_view>

#include "base/src/result.h"

namespace quarnrtd::nl {

// The CamelCase name of an errno's kind ("NetworkUnreachable") and its
// short description ("network unreachable"), as error texts show them.
std::string_view os_error_kind_name(int errnum);
std::string_view os_error_kind_text(int errnum);
// Diagnostic form of an error: Os { code: 101, kind: NetworkUnreachable,
// message: "Network is unreachable" } for an OS error, Error { kind:
// UnexpectedEof, message: "failed to fill whole buffer" } otherwise.
std::string error_debug(const base::Error& e);

}  // namespace quarnrtd::nl
