/*
 * Fills the application options with the parts that depend on the controller: the link to it, the
 * supervisor's settings and the media scheme's handlers. All three hold the same TransportCell, so
 * a transport stored there by one is seen by the others. Nothing is started here; the handlers run
 * when the application calls them.
 */
#include "controller_services.h"

#include <fmt/format.h>

#include "asset_table.h"
#include "controller_manager/commands.h"
#include "controller_manager/presence.h"
#include "controller_manager/supervisor.h"
#include "ipc/work_helpers.h"
#include "protocol.h"

namespace rovuvirod::desktop {

void add_controller_services(AppOptions& options, const BuildSettings& settings) {
  Services& services = options.services;
  auto transport = std::make_shared<ipc::TransportCell>();

  options.controller_transport = transport;
  options.controller_link = ipc::transport_link(transport);
  // `program` and `args` stay empty, which selects the controller beside this program, run without
  // arguments.
  auto supervisor = std::make_unique<controller_manager::SupervisorOptions>();
  supervisor->transport = transport;
  supervisor->environment.web_origin = fmt::format("https://{}", settings.product_web_host);
  supervisor->environment.build_identifier = settings.build_identifier;
  supervisor->environment.analytics_host = fmt::format("https://{}", settings.analytics_ingest_host);
  supervisor->environment.analytics_key = settings.analytics_key;
  // Reads options.folders, so the folders must be filled in before this function is called.
  supervisor->environment.cache_dir = options.folders.app_data / "cache";
  options.supervisor = std::move(supervisor);

  protocol::MediaOptions media;
  media.transport = transport;
  media.origins.fixed = protocol::default_origins(settings.product_web_host, kAppScheme);
  // Each closure below holds a reference to this one scheme, so a load registered or started
  // through one can be cancelled through another, and the scheme lives as long as the last
  // closure.
  auto scheme = std::make_shared<protocol::MediaScheme>(std::move(media));
  services.media_scheme = [scheme](platform::shell::SchemeRequest request, std::string origin,
                                   platform::shell::SchemeResponder responder) {
    scheme->handle(std::move(request), std::move(origin), std::move(responder));
  };
  services.cancel_media_load = [scheme](std::string_view id) { scheme->cancel_load(id); };
  // Blocks its caller until the file is resolved. A failure is split into message, reason code and
  // status, so the command layer needs no protocol types.
  services.commands.resolve_rendition_file =
      [scheme](std::string_view file_id,
               std::string_view name) -> std::expected<std::string, CommandServices::ResolveFailure> {
    auto path = scheme->resolve_rendition_file_blocking(std::string(file_id), std::string(name));
    if (path) return std::move(*path);
    auto parts = protocol::error_into_response_parts(std::move(path.error()));
    return std::unexpected(CommandServices::ResolveFailure{parts.message, parts.reason_code, parts.status});
  };
  services.commands.register_local_load =
      [scheme](std::string_view id) -> std::optional<CommandServices::LoadRegistration> {
    auto load = scheme->register_blocking_load(id);
    if (!load) return std::nullopt;
    return CommandServices::LoadRegistration{load->stopped, load->done};
  };
  options.controller_rest = true;
}

}  // namespace rovuvirod::desktop
