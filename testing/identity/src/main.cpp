// rovuvirod-identity-double: the identity double as a program, for tests and
// hand runs of the whole desktop program. It serves the authorize page, the
// authenticate endpoint and the session logout over HTTPS on 127.0.0.1 until
// SIGTERM or SIGINT, prints "serving on 127.0.0.1:<port>" once it listens
// and then one line per request it answered.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/testing/identity.h"

namespace {

constexpr std::string_view kUsage =
    R"(Usage: rovuvirod-identity-double [--port N] [--host NAME]... [--cert-out FILE]
                                [--user ID EMAIL] [--org ID]... [--client-id ID]

Stands in for the identity service of the desktop program's sign-in: the
authorize page answers with the redirect to the callback link (the user given
with --user has signed in), the authenticate endpoint takes the
authorization-code grant (PKCE S256 checked) and the refresh grant, and
/user_management/sessions/logout ends sessions. Listens on 127.0.0.1.

  --port N          the port (default: a free one); 443 where the desktop
                    reaches its identity host
  --host NAME       a name its self-signed certificate holds besides
                    localhost and 127.0.0.1 (repeatable)
  --cert-out FILE   write that certificate (PEM) there, to be trusted
  --user ID EMAIL   the user who signs in (default: user_1 one@example.com)
  --org ID          an organisation the user belongs to; its tokens carry the
                    cloud-team claim (repeatable)
  --client-id ID    the OAuth client id it accepts (default: the build's)

Output: "serving on 127.0.0.1:<port>", then "authorize <status>",
"authenticate <grant> <status>" and "logout <session id> <status>" lines.
Exit status: 0 after SIGTERM or SIGINT, 64 for a bad command line, 1 when it
cannot listen.

The desktop program reaches the identity service at the build's
ROVUVIROD_IDENTITY_API_HOST and opens the authorize page on its
ROVUVIROD_PRODUCT_API_HOST, both on port 443. To sign in against this double,
run both inside a network namespace of their own (as root: unshare --net
--mount) where loopback is up, /etc/hosts maps both names to 127.0.0.1 and
the certificate written by --cert-out is bind-mounted over
/etc/ssl/certs/ca-certificates.crt, as desktop/tests/user_test.cpp does.
)";

int g_stop_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  (void)!::write(g_stop_pipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  using rovuvirod::test_identity::IdentityDouble;
  using rovuvirod::test_identity::IdentityOptions;
  IdentityOptions options;
  std::string cert_out;
  rovuvirod::test_identity::User user{"user_1", "one@example.com", std::nullopt, std::nullopt};
  std::vector<std::string> orgs;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](int n = 1) {
      if (i + n >= argc) {
        std::cerr << "rovuvirod-identity-double: " << a << " needs a value\n";
        std::exit(64);
      }
      return std::string(argv[++i]);
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--port") {
      const std::string v = value();
      char* end = nullptr;
      const unsigned long port = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || port > 65535) {
        std::cerr << "rovuvirod-identity-double: not a port: " << v << "\n";
        return 64;
      }
      options.port = static_cast<uint16_t>(port);
    } else if (a == "--host") {
      options.host_names.push_back(value());
    } else if (a == "--cert-out") {
      cert_out = value();
    } else if (a == "--user") {
      user.id = value(2);
      user.email = std::string(argv[++i]);
    } else if (a == "--org") {
      orgs.push_back(value());
    } else if (a == "--client-id") {
      options.client_id = value();
    } else {
      std::cerr << "rovuvirod-identity-double: unknown argument " << a << "\n" << kUsage;
      return 64;
    }
  }

  auto started = IdentityDouble::start(options);
  if (!started) {
    std::cerr << "rovuvirod-identity-double: " << started.error().message << "\n";
    return 1;
  }
  IdentityDouble& identity = **started;
  identity.add_user(user);
  identity.set_signing_in(user.id);
  for (const std::string& org : orgs)
    identity.add_organization({org, {user.id}, false, {{"urn:rovuvirod:cloud_team", "true"}}});
  if (!cert_out.empty()) {
    std::ofstream out(cert_out, std::ios::trunc);
    out << identity.cert_pem();
    if (!out) {
      std::cerr << "rovuvirod-identity-double: cannot write " << cert_out << "\n";
      return 1;
    }
  }
  std::mutex out_mutex;
  identity.set_event_sink([&out_mutex](std::string line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
  });

  if (::pipe(g_stop_pipe) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = &on_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  {
    std::lock_guard lock(out_mutex);
    std::cout << "serving on 127.0.0.1:" << identity.port() << std::endl;
  }
  char byte;
  while (::read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  identity.set_event_sink(nullptr);
  return 0;
}
