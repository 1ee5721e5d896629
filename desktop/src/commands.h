// The page's commands that the shell's own parts answer so far (the close
// protocol, the close guard, the chrome claim), the command guard that judges
// every call by the command authority, and the page-load handling that shows
// the cloaked main window once its page has drawn.
//
// dispatch_invoke is the shell's invoke handler; the command layer adds its
// commands here as they are built. A command not listed answers "Command
// <name> not found".
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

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

// Runs one of the commands above; false when the command is not one of them.
bool dispatch_invoke(App& app, const platform::shell::InvokeCall& call,
                     const platform::shell::Respond& respond);

// The relay carries the transport secret: only the embedded front end, the
// shell's own pages and loopback development pages may use it, whatever the
// capabilities grant.
common::Status relay_page_allowed(const platform::shell::InvokeCall& call);

// Ends every relayed request and open subscription of the page.
void abort_trpc_tasks(App& app);

// On a page load that starts: the old page's relayed calls end. On a page
// load of the main window that finished: the native frame as the
// page's chrome claim says, and a cloaked window uncloaked, shown and focused.
void handle_page_load(App& app, const platform::shell::WindowEvent& event);

}  // namespace rovuvirod::desktop::commands
