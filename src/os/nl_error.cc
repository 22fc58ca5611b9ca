// The errno kinds table behind the OS error texts.
#include "src/os/nl_error.h"

#include <cerrno>
#include <cstring>

#include "base/src/debug.h"

namespace quarnrtd::nl {

using base::Error;

namespace {
// One row of the errno table. Both views point at string literals, so the views handed out by the
// lookups below stay valid for the whole run and need no copy.
struct ErrnoKind {
  int errnum;
  std::string_view name;
  std::string_view text;
};
// Searched from the top, and the first row with a matching number wins, so a number must not be
// listed twice with different texts. EPERM and EACCES are separate numbers that share one kind.
// EWOULDBLOCK needs no row of its own, because on Linux it is the same number as EAGAIN.
constexpr ErrnoKind ERRNO_KINDS[] = {
    {ENOENT, "NotFound", "entity not found"},
    {EPERM, "PermissionDenied", "permission denied"},
    {EACCES, "PermissionDenied", "permission denied"},
    {ECONNREFUSED, "ConnectionRefused", "connection refused"},
    {ECONNRESET, "ConnectionReset", "connection reset"},
    {EHOSTUNREACH, "HostUnreachable", "host unreachable"},
    {ENETUNREACH, "NetworkUnreachable", "network unreachable"},
    {ECONNABORTED, "ConnectionAborted", "connection aborted"},
    {ENOTCONN, "NotConnected", "not connected"},
    {EADDRINUSE, "AddrInUse", "address in use"},
    {EADDRNOTAVAIL, "AddrNotAvailable", "address not available"},
    {ENETDOWN, "NetworkDown", "network down"},
    {EPIPE, "BrokenPipe", "broken pipe"},
    {EEXIST, "AlreadyExists", "entity already exists"},
    {EAGAIN, "WouldBlock", "operation would block"},
    {ENOTDIR, "NotADirectory", "not a directory"},
    {EISDIR, "IsADirectory", "is a directory"},
    {ENOTEMPTY, "DirectoryNotEmpty", "directory not empty"},
    {EROFS, "ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {ELOOP, "FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"},
    {ESTALE, "StaleNetworkFileHandle", "stale network file handle"},
    {EINVAL, "InvalidInput", "invalid input parameter"},
    {ETIMEDOUT, "TimedOut", "timed out"},
    {ENOSPC, "StorageFull", "no storage space"},
    {ESPIPE, "NotSeekable", "seek on unseekable file"},
    {EDQUOT, "FilesystemQuotaExceeded", "filesystem quota exceeded"},
    {EFBIG, "FileTooLarge", "file too large"},
    {EBUSY, "ResourceBusy", "resource busy"},
    {ETXTBSY, "ExecutableFileBusy", "executable file busy"},
    {EDEADLK, "Deadlock", "deadlock"},
    {EXDEV, "CrossesDevices", "cross-device link or rename"},
    {EMLINK, "TooManyLinks", "too many links"},
    {ENAMETOOLONG, "InvalidFilename", "invalid filename"},
    {E2BIG, "ArgumentListTooLong", "argument list too long"},
    {EINTR, "Interrupted", "operation interrupted"},
    {ENOSYS, "Unsupported", "unsupported"},
    {ENOMEM, "OutOfMemory", "out of memory"},
};
// Returns a pointer into the static table, which the caller does not own, or null when the number
// has no row. Both lookups below test for null and put their own fallback in its place.
const ErrnoKind* errno_kind(int errnum) {
  for (const auto& k : ERRNO_KINDS) {
    if (k.errnum == errnum) return &k;
  }
  return nullptr;
}
}  // namespace

// On Linux, 101 (ENETUNREACH) gives "NetworkUnreachable". A number without a row, such as 0 or a
// negative one, gives "Uncategorized".
std::string_view os_error_kind_name(int errnum) {
  const auto* k = errno_kind(errnum);
  return k ? k->name : "Uncategorized";
}

// Uses the same row search as os_error_kind_name, so the name and the text of one errno cannot
// disagree.
std::string_view os_error_kind_text(int errnum) {
  const auto* k = errno_kind(errnum);
  return k ? k->text : "uncategorized error";
}

// The error's kind picks the layout. An Os error carries just a number, so its kind name comes
// from the table and its message from strerror; the other kinds bring their own text in e.text.
// Kind names go through field_raw, which keeps them free of the quotes that the message gets.
std::string error_debug(const Error& e) {
  std::string out;
  switch (e.kind) {
    case base::ErrorKind::Os:
      base::DebugStruct(out, "Os")
          .field("code", e.os_errno)
          .field_raw("kind", os_error_kind_name(e.os_errno))
          .field("message", std::string_view(std::strerror(e.os_errno)))
          .finish();
      break;
    case base::ErrorKind::UnexpectedEof:
      base::DebugStruct(out, "Error").field_raw("kind", "UnexpectedEof").field("message", e.text).finish();
      break;
    case base::ErrorKind::InvalidInput:
      base::DebugStruct(out, "Custom").field_raw("kind", "InvalidInput").field("error", e.text).finish();
      break;
    case base::ErrorKind::InvalidData:
      base::DebugStruct(out, "Custom").field_raw("kind", "InvalidData").field("error", e.text).finish();
      break;
    case base::ErrorKind::Other:
      base::DebugStruct(out, "Custom").field_raw("kind", "Other").field("error", e.text).finish();
      break;
  }
  return out;
}

}  // namespace quarnrtd::nl
