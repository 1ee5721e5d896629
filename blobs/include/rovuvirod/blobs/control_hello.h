// The words that the blob service and the controller both put into the
// proofs of the control hello. They are fixed once here, for the service and
// for every controller (the test double includes this header).
//
// A proof is HMAC-SHA256 keyed with the control secret over four parts joined
// by single zero bytes: the prover's role word, the other side's nonce text,
// the prover's own nonce text, and the connection binding. Over TCP the
// binding is the transport label "tcp", a zero byte, the service's local TCP
// port in decimal, a zero byte, and the controller's port in decimal. Over a
// unix socket, which has no ports, it is "unix", a zero byte, the service's
// process id in decimal, a zero byte, and the controller's process id in
// decimal: each side knows its own and learns the other's from the socket
// (SO_PEERCRED), so a proof relayed through a third process does not verify.
#pragma once

#include <cstdint>
#include <string_view>

namespace rovuvirod::blobs::hello {

inline constexpr std::string_view kControllerRole = "controller";
inline constexpr std::string_view kServiceRole = "blobs";
inline constexpr std::string_view kTransportLabel = "tcp";
inline constexpr std::string_view kUnixTransportLabel = "unix";
inline constexpr uint32_t kProtocolVersion = 4;

}  // namespace rovuvirod::blobs::hello
