// The page's commands beside their public part (rovuvirod/desktop/commands.h):
// the relay's page check.
#pragma once

#include "rovuvirod/common/error.h"
#include "rovuvirod/desktop/commands.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop::commands {

// The relay carries the transport secret: only the embedded front end, the
// shell's own pages and loopback development pages may use it, whatever the
// capabilities grant.
common::Status relay_page_allowed(const platform::shell::InvokeCall& call);

}  // namespace rovuvirod::desktop::commands
