// An owned file descriptor: closed when its owner goes away. Move-only; a
// moved-from Fd holds -1 and closes nothing.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>

#include "base/src/debug.h"

namespace quarnrtd {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Fd { fd: 3 }
  void debug_fmt(std::string& out) const { base::DebugStruct(out, "Fd").field("fd", fd_).finish(); }

 private:
  int fd_ = -1;
};

}  // namespace quarnrtd
