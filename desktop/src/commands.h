// The page's commands: the one invoke handler with the table of every
// command the page can call (which run at once on the event loop and which
// as tasks on the application's runtime), the command guard that judges
// every call by the command authority, and the page-load handling that shows
// the cloaked main window once its page has drawn.
//
// A name that is not in the table answers "Command <name> not found".
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/relay.h"
#include "ipc/subscription.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop {
class App;
}

namespace rovuvirod::desktop::commands {

// The page's relayed controller requests and open subscriptions.
using TrpcRequests = ipc::TrpcRequests;
using TrpcSubscriptions = ipc::TrpcSubscriptions;

// Judges a call with the command authority: "Command <key> not allowed by ACL".
common::Status judge(const App& app, const platform::shell::InvokeCall& call);

// The names of every command of the page, in the table's order.
std::vector<std::string_view> command_names();

// Runs one of the page's commands (synchronous ones at once, the others on
// the application's runtime); false when the name is none of them.
bool dispatch_invoke(App& app, const platform::shell::InvokeCall& call,
                     const platform::shell::Respond& respond);

// The relay carries the transport secret: only the embedded front end, the
// shell's own pages and loopback development pages may use it, whatever the
// capabilities grant.
common::Status relay_page_allowed(const platform::shell::InvokeCall& call);

}  // namespace rovuvirod::desktop::commands
