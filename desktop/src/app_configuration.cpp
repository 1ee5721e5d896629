#include "app_configuration.h"

#include <nlohmann/json.hpp>

#include "app_icon.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::desktop {
namespace {

using common::ErrorKind;
using common::fail;

constexpr std::string_view kProductName = "Rovuvirod";

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

common::Result<uint64_t> version_number(std::string_view s) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19)
    return fail(ErrorKind::invalid_argument, "invalid version number '" + std::string(s) + "'");
  return std::stoull(std::string(s));
}

bool valid_identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view id =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
        return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

common::Result<Capability> inline_capability(std::string identifier, std::string description,
                                             std::vector<std::string> windows,
                                             std::optional<std::vector<std::string>> remote,
                                             std::optional<std::vector<Platform>> platforms,
                                             std::vector<common::Result<PermissionRef>> permissions) {
  Capability c;
  c.identifier = std::move(identifier);
  c.description = std::move(description);
  c.windows = std::move(windows);
  c.remote_urls = std::move(remote);
  c.platforms = std::move(platforms);
  for (auto& p : permissions) c.permissions.push_back(ROVU_TRY(std::move(p)));
  return c;
}

}  // namespace

common::Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build)) return fail(ErrorKind::invalid_argument, "invalid build metadata");
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre_release)) return fail(ErrorKind::invalid_argument, "invalid pre-release");
    for (std::string_view id : split_dots(v.pre_release))
      if (numeric(id) && id.size() > 1 && id[0] == '0')
        return fail(ErrorKind::invalid_argument, "leading zero in pre-release");
    core = core.substr(0, dash);
  }
  auto parts = split_dots(core);
  if (parts.size() != 3)
    return fail(ErrorKind::invalid_argument, "a version has three numbers: '" + std::string(text) + "'");
  v.major = ROVU_TRY(version_number(parts[0]));
  v.minor = ROVU_TRY(version_number(parts[1]));
  v.patch = ROVU_TRY(version_number(parts[2]));
  return v;
}

std::string SemanticVersion::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& o) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
  if (pre_release.empty() || o.pre_release.empty())
    return pre_release.empty() <=> o.pre_release.empty();  // a release follows its pre-releases
  auto a = split_dots(pre_release), b = split_dots(o.pre_release);
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool na = numeric(a[i]), nb = numeric(b[i]);
    if (na && nb) {
      if (auto c = a[i].size() <=> b[i].size(); c != 0) return c;  // no leading zeros
    } else if (na != nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (auto c = a[i].compare(b[i]) <=> 0; c != 0) return c;
  }
  return a.size() <=> b.size();
}

const platform::shell::WindowDefinition* AppConfig::find_window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

platform::shell::WindowDefinition main_window_definition() {
  platform::shell::WindowDefinition d;
  d.label = "main";
  d.create = false;
  d.url = "index.html";
  d.title = std::string(kProductName);
  d.width = 1600;
  d.height = 900;
  d.min_width = 380;
  d.min_height = 200;
  d.use_https_scheme = true;
  return d;
}

common::Result<std::vector<Capability>> inline_capabilities(const BuildSettings& s) {
  const std::vector<std::string> remote = {"https://" + s.product_web_host + "/*", "https://localhost:3000/*",
                                           "https://127.0.0.1:3000/*"};
  std::vector<Capability> out;
  out.push_back(ROVU_TRY(inline_capability(
      "login-windows-chrome",
      "The Windows login window moves by the title row its page draws, as the main window's does", {"login"},
      std::nullopt, std::vector{Platform::windows},
      {permission_ref("core:window:allow-internal-toggle-maximize"),
       permission_ref("core:window:allow-start-dragging")})));

  std::vector<common::Result<PermissionRef>> main;
  for (const AppCommand& c : app_commands())
    if (c.main_page) main.push_back(permission_ref(allow_permission(c.name)));
  for (std::string_view p : {"dialog:allow-open", "core:event:allow-listen", "core:event:allow-unlisten",
                             "core:path:allow-resolve-directory", "core:window:allow-is-fullscreen",
                             "core:window:allow-set-fullscreen", "core:window:allow-is-maximized",
                             "core:window:allow-scale-factor", "core:window:allow-start-dragging"})
    main.push_back(permission_ref(p));
  main.push_back(
      permission_ref("opener:allow-open-path", std::vector{ScopeValue::text_entry("path", "$APPLOG")}));
  std::vector<ScopeValue> web;
  for (const std::string& host :
       {s.identity_api_host, s.product_api_host, "*-api.dev." + s.product_web_domain, s.teams_host,
        s.teams_dev_host, s.analytics_host})
    web.push_back(ScopeValue::text_entry("url", "https://" + host + "/**"));
  main.push_back(permission_ref("http:default", std::move(web)));
  main.push_back(permission_ref("log:default"));
  out.push_back(
      ROVU_TRY(inline_capability("main-capability", "", {"main"}, remote, std::nullopt, std::move(main))));

  std::vector<common::Result<PermissionRef>> chrome;
  for (std::string_view p :
       {"allow-app-about-show", "allow-app-check-for-updates", "allow-app-quit", "allow-windows-chrome-claim",
        "core:window:allow-close", "core:window:allow-inner-size",
        "core:window:allow-internal-toggle-maximize", "core:window:allow-minimize",
        "core:window:allow-outer-position", "core:window:allow-set-decorations",
        "core:window:allow-set-position", "core:window:allow-set-size", "core:window:allow-toggle-maximize"})
    chrome.push_back(permission_ref(p));
  out.push_back(
      ROVU_TRY(inline_capability("main-windows-chrome",
                                 "The window controls and the menu commands the hosted page draws on "
                                 "Windows, where the main window has no "
                                 "native frame, and the page's claim to that frame",
                                 {"main"}, remote, std::vector{Platform::windows}, std::move(chrome))));
  return out;
}

common::Result<std::vector<Capability>> resolve_capability_entries(
    const std::vector<CapabilityEntry>& entries) {
  std::vector<Capability> out;
  for (const CapabilityEntry& e : entries) {
    if (const Capability* c = std::get_if<Capability>(&e)) {
      out.push_back(*c);
      continue;
    }
    const std::string& name = std::get<std::string>(e);
    auto text = find_capability_file(name);
    if (!text) return fail(ErrorKind::not_found, "capability file " + name + " is not embedded");
    out.push_back(ROVU_TRY(parse_capability_file(*text)));
  }
  return out;
}

common::Result<AppConfiguration> generate_app_configuration(AssetTable assets,
                                                            const ConfigurationOptions& options) {
  const BuildSettings& s = options.settings;
  AppConfiguration ctx;
  AppConfig& cfg = ctx.config;
  cfg.product_name = std::string(kProductName);
  cfg.executable_name = "rovuvirod-desktop";
  cfg.version = s.version;
  cfg.identifier = "com.rovuvirod.RovuvirodDesktop";
  cfg.windows.push_back(main_window_definition());

  cfg.security.content_policy = content_policy(s);
  cfg.security.fixed_policy_directives = {"script-src"};
  for (const char* name : {"default", "login", "about"})
    cfg.security.capabilities.emplace_back(std::string(name));
  for (Capability& c : ROVU_TRY(inline_capabilities(s))) cfg.security.capabilities.emplace_back(std::move(c));

  cfg.build.development_url = ROVU_TRY(common::parse_url("https://localhost:3000/"));
  cfg.build.front_end_dir = "../www-dist";
  cfg.bundle.icons = {"icons/icon.ico"};
  cfg.bundle.shipped_programs = std::vector<std::string>{
      "binaries/rovuvirod-controller", "binaries/ffmpeg",          "binaries/ffprobe",
      "binaries/rovuvirod-aaf",        "binaries/rovuvirod-blobs", "binaries/rovuvirod-scene"};

  nlohmann::ordered_json deep_link = {{"desktop", {{"schemes", {"rovuvirod"}}}}};
  nlohmann::ordered_json updater = {
      {"endpoints", {"https://" + s.release_host + "/releases/v2/latest/{{target}}-{{arch}}.json"}},
      {"pubkey", s.updater_pubkey},
      {"windows", {{"installMode", "passive"}}}};
  cfg.plugins.emplace("deep-link", deep_link.dump());
  cfg.plugins.emplace("updater", updater.dump());

  if (auto icon = platform::shell::load_window_icon(embedded_icon_group())) {
    ctx.window_icon = std::move(*icon);
  } else {
    const std::string message =
        "failed to load the default window icon from the application icon resource: " +
        common::describe(icon.error());
    if (options.warn)
      options.warn(message);
    else
      ROVU_LOG_WARN("rovuvirod_desktop_lib::app_context", message);
  }

  ctx.package_identity =
      PackageIdentity{std::string(kProductName), ROVU_TRY(SemanticVersion::parse(s.version)),
                      "Rovuvirod Works", "Rovuvirod desktop shell", "rovuvirod-desktop"};

  ResolveOptions resolve{options.target, s.development_origins, s.development_build, 0};
  const auto capabilities = ROVU_TRY(resolve_capability_entries(cfg.security.capabilities));
  ManifestMap manifests = builtin_manifests();
  AuthorityTables tables = ROVU_TRY(resolve_authority(manifests, capabilities, resolve));
  ctx.authority = std::make_unique<CommandAuthority>(std::move(manifests), std::move(tables), resolve);
  ctx.assets = assets;
  return ctx;
}

ServeOptions serve_options(const AppConfiguration& context) {
  ServeOptions o;
  o.content_policy = context.config.security.content_policy;
  o.fixed_policy_directives = context.config.security.fixed_policy_directives;
  if (context.config.security.response_headers) o.extra_headers = *context.config.security.response_headers;
  o.nonce = system_nonce_source();
  return o;
}

}  // namespace rovuvirod::desktop
