// The router of the product's own links ("rovuvirod://open/...") from the
// system, a second start or the program's own command line. An accepted
// link waits in its slot (one per kind) until the page takes it, and the
// page is told when the controller serves; an "auth" link goes to the
// sign-in that waits for it. Every operation is safe from any thread; window
// work is posted to the main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuvirod::desktop {

struct AppContext;
class ProgramState;
class SignIn;
class SignInGate;
namespace lib {
class MainWindow;
}

class LinkRouter {
 public:
  virtual ~LinkRouter() = default;
  // A later start's arguments (after its program path); the working folder
  // is not used.
  virtual void handle_second_instance(const std::vector<std::string>& args,
                                      const std::filesystem::path& cwd) = 0;
  // One argument: a link of the product's scheme is routed, anything else
  // is ignored.
  virtual void route_link_argument(std::string_view argument) = 0;
  // The waiting link, the connect link first, as the page's JSON value;
  // none when none waits. Taking it leaves none.
  virtual std::optional<std::string> take_pending_link() = 0;
  // Brings the program forward: leaves the background mode, then the
  // product window, or the sign-in gate when no user is signed in.
  virtual void activate_app() = 0;
};

// The program's router. It hands "auth" links to `sign_in` and runs `gate`
// to bring the program forward (none: no sign-in waits, the product window
// opens as for a signed-in user), and tells the page of a waiting link when
// the shared state says the controller serves. Everything it is given
// outlives it.
std::unique_ptr<LinkRouter> make_link_router(const AppContext& app, ProgramState& state,
                                             lib::MainWindow& main_window, SignIn* sign_in, SignInGate* gate);

}  // namespace rovuvirod::desktop
