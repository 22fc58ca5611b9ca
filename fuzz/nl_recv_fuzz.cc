// Any bytes as one datagram received from the kernel, parsed both as the
// notification socket does (no sequence numbers) and as a socket waiting
// for answers does (the message's sequence number pending). Error and
// warning lines, which carry what was received, are formatted too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/src/log.h"
#include "src/os/nl.h"

using quarnrtd::nl::NlSock;
using quarnrtd::nl::SockRaw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static base::log::Capture cap("warn");
  static NlSock read_sock = NlSock::from_sock_raw(SockRaw(), "Netlink Read", std::nullopt, 0);
  static NlSock get_sock = NlSock::from_sock_raw(SockRaw(), "Netlink Get", 1, 1);
  const std::span<const std::uint8_t> bytes(data, size);

  (void)read_sock.rx_datagram(bytes);
  cap.clear();

  std::uint32_t seq = 0;
  if (size >= 12) std::memcpy(&seq, data + 8, sizeof(seq));
  get_sock.set_nl_seqs_pending({seq});
  bool more = true;
  (void)get_sock.rx_datagram(bytes, &more);
  cap.clear();
  return 0;
}
