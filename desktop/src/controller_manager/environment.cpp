#include "controller_manager/environment.h"

#include <fmt/format.h>

#include "auth_files.h"
#include "controller_manager/profiles.h"
#include "controller_manager/transport.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::controller_manager {
namespace {

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::controller_manager";

}  // namespace

common::Result<ControllerEnvironment> controller_environment(const std::filesystem::path& data_dir,
                                                             const EnvironmentSettings& settings,
                                                             const SessionStatus& status,
                                                             const SessionProfiles& profiles, bool background,
                                                             ipc::TransportCell& cell) {
  ControllerEnvironment out;
  out.profile = profile_name(status, profiles);
  const std::filesystem::path profile = ROVU_TRY(adopt_at_start(data_dir, out.profile, profiles));
  const auto renditions = profile / kRenditions;
  ROVU_TRY(auth::ensure_private_dir(renditions));
  encrypt_folder(renditions);
  const std::filesystem::path bin = settings.bin_dir.empty() ? own_program_folder() : settings.bin_dir;
  if (settings.cache_dir.empty())
    return common::fail(common::ErrorKind::not_found, "no application cache directory");

  EnvList& v = out.vars;
  v.emplace_back("ALLOWED_ORIGIN", settings.web_origin);
  v.emplace_back("APP_VERSION", settings.build_identifier);
  v.emplace_back("BIN_DIR", bin.string());
  v.emplace_back("NODE_ENV", "production");
  v.emplace_back("POSTHOG_HOST", settings.analytics_host);
  v.emplace_back("POSTHOG_KEY", settings.analytics_key);
  v.emplace_back("ROVUVIROD_APPLICATION_SUPPORT_DIR", data_dir.string());
  v.emplace_back("ROVUVIROD_CACHE_DIR", settings.cache_dir.string());
  v.emplace_back("ROVUVIROD_DB_PATH", (profile / kDatabaseName).string());
  v.emplace_back("ROVUVIROD_PROFILE_DIR", profile.string());
  v.emplace_back("ROVUVIROD_RENDITIONS_PATH", renditions.string());
  v.emplace_back("ROVUVIROD_URL_SCHEME", "rovuvirod");
  v.emplace_back("ZIRA_CONNECTOR_PATH", (bin / kConnectorLibrary).string());
  v.emplace_back("SQLITE_VEC_DYLIB_PATH", (bin / kVectorLibrary).string());
  v.emplace_back("ROVUVIROD_BLOBS_PATH", (bin / kBlobsProgram).string());
  v.emplace_back("ROVUVIROD_BLOBS_BIND_PORT", std::to_string(kBlobsPeerPort));
  v.emplace_back("ROVUVIROD_PFFFT_PATH", (bin / kPffftLibrary).string());
  if (auto manifest = platform::file::path_info(bin / kNativeManifest);
      manifest && manifest->kind == platform::file::FileKind::regular)
    v.emplace_back("ROVUVIROD_NATIVE_PACKAGE_MANIFEST", (bin / kNativeManifest).string());
  v.emplace_back("ROVUVIROD_MEDIA_PORT", "5051");

  const auto transport = ROVU_TRY(prepare_transport(cell, data_dir));
  v.emplace_back("HOST", "127.0.0.1");
  v.emplace_back("PORT", std::to_string(transport->port.load()));
  v.emplace_back("ROVUVIROD_STREAM_PORT", std::to_string(transport->stream_port.load()));
  v.emplace_back("ROVUVIROD_TRANSPORT_FILE", (data_dir / kTransportFile).string());
  v.emplace_back("TLS_CERT_PATH", transport->cert_path.string());
  v.emplace_back("TLS_KEY_PATH", transport->key_path.string());

  const auto tmp = profile / "tmp";
  if (auto emptied = platform::file::remove_tree(tmp); !emptied)
    ROVU_LOG_WARN(kTarget,
                  fmt::format("[controller] could not empty {}: {}", tmp.string(), emptied.error().message));
  ROVU_TRY(auth::ensure_private_dir(tmp));
  encrypt_folder(tmp);
  v.emplace_back("TEMP", tmp.string());
  v.emplace_back("TMP", tmp.string());
  v.emplace_back("ROVUVIROD_PACKAGED_BOOT", "1");
  v.emplace_back("ROVUVIROD_OWNER_MODE", background ? "background" : "app");
  return out;
}

bool keep_inherited_env_var(std::string_view name) {
  if (name.size() < 4) return true;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = char(c - 32);
    if (c != "BUN_"[i]) return true;
  }
  return false;
}

EnvList child_environment(const char* const* inherited, const EnvList& ours) {
  EnvList out;
  for (const char* const* e = inherited; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = entry.substr(0, eq);
    if (!keep_inherited_env_var(name)) continue;
    bool replaced = false;
    for (const auto& [k, v] : ours) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
  }
  for (const auto& kv : ours) out.push_back(kv);
  return out;
}

std::filesystem::path own_program_folder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return ".";
  return exe.parent_path();
}

}  // namespace rovuvirod::desktop::controller_manager
