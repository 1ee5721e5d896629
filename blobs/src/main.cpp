// rovuvirod-blobs: the blob service. It starts from its environment only,
// serves the controller over the control connection and exits with 0 after
// an orderly shutdown, 1 when the start-up or the run failed, 2 for a
// configuration error.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "config.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/utf8.h"
#include "service.h"

namespace {

// The filter variable; absent, not UTF-8 or malformed gives warnings and
// above; empty lets only errors through.
void install_log_output() {
  using rovuvirod::common::LogFilter;
  const char* raw = std::getenv("ROVUVIROD_BLOBS_LOG");
  std::optional<LogFilter> filter;
  if (raw && rovuvirod::common::is_valid_utf8(raw)) {
    std::string_view text = raw;
    auto parsed = LogFilter::parse(text.empty() ? "error" : text);
    if (parsed) filter = std::move(*parsed);
  }
  if (!filter) filter = LogFilter::parse("warn").value();
  rovuvirod::common::set_log_filter(std::move(*filter));
  rovuvirod::common::add_log_sink(rovuvirod::common::make_stderr_log_sink());
}

// Transfers pass gigabytes through buffers that live for a moment. Handing
// their memory back to the system after each one (the allocator's default)
// makes the next buffer touch fresh pages, which costs several times the
// copy that fills them; the free memory is kept for reuse instead.
void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace

int main() {
  keep_freed_memory();
  install_log_output();
  auto config = rovuvirod::blobs::read_config(rovuvirod::blobs::process_env());
  if (!config) {
    ROVU_LOG_ERROR(config.error().target, config.error().message);
    return 2;
  }
  auto r = rovuvirod::blobs::service_main(*config);
  if (!r) {
    std::fputs(fmt::format("Error: {}\n", r.error().message).c_str(), stderr);
    return 1;
  }
  return 0;
}
