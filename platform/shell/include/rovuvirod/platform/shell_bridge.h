// The page bridge protocol: the JSON messages between a page and the shell.
//
// Page to shell:  {"kind":"invoke","id":7,"cmd":"trpc_fetch","payload":{...}}
// Shell to page:  {"kind":"response","id":7,"ok":true,"payload":...}
//                 {"kind":"response","id":7,"ok":false,"error":"text"}
//                 {"kind":"event","event":"session://changed","payload":...}
// A page listens to an event by invoking "plugin:event|listen" with
// {"event": name}; the shell then sends it that event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::platform::shell::bridge {

inline constexpr std::size_t kMaxMessage = 64 << 20;

struct Invoke {
  uint64_t id = 0;
  std::string cmd;
  std::string payload;  // JSON text; "{}" when absent
};

// Reads a page's message; refuses anything but a well-formed invoke.
common::Result<Invoke> parse_page_message(std::string_view message);

std::string invoke_message(const Invoke& invoke);
std::string response_message(uint64_t id, const InvokeAnswer& answer);
std::string event_message(std::string_view event, std::string_view payload_json);

// The page side of the bridge, injected into every page: defines
// window.__SHELL_BRIDGE__ with invoke(cmd, args) → Promise, listen(event,
// handler) and unlisten(event, handler), over the web view's message channel.
extern const std::string_view kPageScript;

}  // namespace rovuvirod::platform::shell::bridge
