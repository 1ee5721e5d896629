#include "program/controller_services.h"

#include <fmt/format.h>

#include "asset_table.h"
#include "controller_manager/commands.h"
#include "controller_manager/presence.h"
#include "controller_manager/supervisor.h"
#include "ipc/work_helpers.h"
#include "protocol.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/desktop/media.h"

namespace rovuvirod::desktop {
namespace {

// The media scheme's loads and renditions as the file commands use them.
class SchemeMedia final : public MediaLoads, public RenditionResolver {
 public:
  explicit SchemeMedia(std::shared_ptr<protocol::MediaScheme> scheme) : scheme_(std::move(scheme)) {}
  void cancel(std::string_view load_id) override { scheme_->cancel_load(load_id); }
  std::optional<LoadRegistration> register_load(std::string_view load_id) override {
    auto load = scheme_->register_blocking_load(load_id);
    if (!load) return std::nullopt;
    return LoadRegistration{load->stopped, load->done};
  }
  common::Expected<std::string, ResolveFailure> resolve(std::string_view file_id,
                                                        std::string_view name) override {
    auto path = scheme_->resolve_rendition_file_blocking(std::string(file_id), std::string(name));
    if (path) return std::move(*path);
    auto parts = protocol::error_into_response_parts(std::move(path.error()));
    return std::unexpected(ResolveFailure{parts.message, parts.reason_code, parts.status});
  }

 private:
  const std::shared_ptr<protocol::MediaScheme> scheme_;
};

}  // namespace

void add_controller_services(AppOptions& options, const BuildSettings& settings) {
  auto transport = std::make_shared<ipc::TransportCell>();

  options.controller_transport = transport;
  options.controller_link = ipc::transport_link(transport);
  auto supervisor = std::make_unique<controller_manager::SupervisorOptions>();
  supervisor->transport = transport;
  supervisor->environment.web_origin = fmt::format("https://{}", settings.product_web_host);
  supervisor->environment.build_identifier = settings.build_identifier;
  supervisor->environment.analytics_host = fmt::format("https://{}", settings.analytics_ingest_host);
  supervisor->environment.analytics_key = settings.analytics_key;
  supervisor->environment.cache_dir = options.folders.app_data / "cache";
  options.supervisor = std::move(supervisor);

  protocol::MediaOptions media;
  media.transport = transport;
  media.origins.fixed = protocol::default_origins(settings.product_web_host, kAppScheme);
  auto scheme = std::make_shared<protocol::MediaScheme>(std::move(media));
  options.media_scheme = [scheme](platform::shell::SchemeRequest request, std::string origin,
                                  platform::shell::SchemeResponder responder) {
    scheme->handle(std::move(request), std::move(origin), std::move(responder));
  };
  auto media_part = std::make_shared<SchemeMedia>(scheme);
  options.media_loads = media_part;
  options.renditions = media_part;
  options.controller_rest = true;
}

}  // namespace rovuvirod::desktop
