// Settings of the build: the deployment's hosts and keys, and whether this
// is a development build. Values come from CMake cache variables
// (ROVUVIROD_*); tests construct other values directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rovuvirod::desktop {

struct BuildSettings {
  std::string product_web_domain;  // "rovuvirod.example"
  std::string product_web_host;    // the web application's host
  std::string product_api_host;
  std::string teams_host;
  std::string teams_dev_host;
  std::string analytics_host;      // the product's own analytics host
  std::string identity_api_host;   // the identity service's API host
  std::string identity_client_id;  // the sign-in's OAuth client id ("client_" and 26 characters)
  std::string analytics_ingest_host;
  std::string analytics_asset_host;
  // The analytics project key the controller reports with (a setting shared
  // with the crash reporter).
  std::string analytics_key;
  std::string media_host;
  std::string media_dev_host;
  std::string release_host;
  // The only host a ChatGPT sign-in address from the controller may name.
  std::string chatgpt_sign_in_host;
  std::string updater_pubkey;  // base64 of a minisign public key file
  // Remote origins of local development servers; granted only when
  // development_build is set.
  std::vector<std::string> development_origins;
  bool development_build = false;
  std::string version;  // the release's version, "26.12.5"
  // The release's version, short source revision and build target, joined
  // with hyphens ("26.12.5-e03b20d-x86-64-unknown-linux-gnu").
  std::string build_identifier;
  // The origin of the main window's default page (its path is
  // "/app/library"): the embedded front end unless the build names another.
  std::string launch_origin;

  static BuildSettings from_build();
};

// The default hosts of a build lie under the reserved ".example" name, which
// never resolves: nothing is sent there, and no name is looked up.
inline bool placeholder_host(std::string_view host) {
  return host.empty() || host == "example" || host.ends_with(".example");
}

}  // namespace rovuvirod::desktop
