/*
 * Turns environment variables into a ServiceConfig, or into a ConfigError that carries its log
 * target and text. The variables are read through a lookup function, so the same checks work on
 * the process environment or on any other source. The control address is settled first, then the
 * required texts, then the optional numbers, and the first failure ends the reading. Small helpers
 * separate a variable that is unset from one whose value is refused.
 */
#include "config.h"

#include <cstdlib>

#include <fmt/format.h>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/json_value.h"
#include "rovuvirod/common/utf8.h"

namespace rovuvirod::blobs {

namespace {

constexpr std::string_view kTarget = "rovuvirod_blobs";
constexpr std::string_view kControlTarget = "rovuvirod_blobs::control_client";
constexpr std::string_view kSocketVar = "ROVUVIROD_BLOBS_CONTROL_SOCKET";
constexpr std::string_view kPortVar = "ROVUVIROD_BLOBS_CONTROL_PORT";

// Returning std::unexpected lets callers with different value types return the result directly.
std::unexpected<ConfigError> config_error(std::string_view target, std::string message) {
  return std::unexpected(ConfigError{std::string(target), std::move(message)});
}

// Invalid UTF-8 sequences become U+FFFD, as a lossy conversion shows them.
std::string lossy(std::string_view text) {
  // Each byte that starts no valid sequence is replaced by itself, so "a\xFF\xFEb" shows two
  // replacement characters between a and b. Every pass must shorten the text, or the loop would
  // not end.
  std::string out;
  while (!text.empty()) {
    size_t n = common::utf8_sequence_length(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

// The value as a quoted string with escapes.
std::string debug_quoted(std::string_view text) {
  return common::write_json_value(nlohmann::json(std::string(text)));
}

// Present, valid UTF-8 text, or none.
std::optional<std::string> unicode_var(const EnvLookup& env, std::string_view name) {
  // Invalid UTF-8 counts as unset here: an optional number then keeps its default, and a required
  // variable is reported as not set. An empty value is still present.
  auto v = env(name);
  if (!v || !common::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// There are three outcomes: an empty optional when unset, the number when it parses, and an error
// otherwise. A variable set to an empty string is an error, because parse_decimal refuses it.
common::Expected<std::optional<uint32_t>, ConfigError> env_number(const EnvLookup& env, std::string_view name,
                                                                  uint32_t max) {
  auto v = unicode_var(env, name);
  if (!v) return std::optional<uint32_t>();
  auto n = parse_decimal(*v, max);
  if (!n)
    return config_error(kTarget, fmt::format("env var {} has an invalid value {}", name, debug_quoted(*v)));
  return n;
}

common::Expected<std::string, ConfigError> read_required(const EnvLookup& env, std::string_view name) {
  auto v = unicode_var(env, name);
  if (!v) return config_error(kTarget, fmt::format("required env var {} is not set", name));
  return *v;
}

}  // namespace

std::optional<uint32_t> parse_decimal(std::string_view text, uint32_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checking against max after each digit keeps the value within 32 bits before the next
    // multiplication, so a text of any length cannot overflow. With max 255, "256" goes 2, 25, 256
    // and is refused at the last digit.
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

common::Expected<ServiceConfig, ConfigError> read_config(const EnvLookup& env) {
  ServiceConfig c;
  // Both are looked up raw, without the UTF-8 filter: a socket path may hold any bytes, and a
  // malformed value must still count as set for the check that exactly one is given.
  auto socket = env(kSocketVar);
  auto port = env(kPortVar);
  if (socket && port) {
    return config_error(kControlTarget,
                        fmt::format("env vars {} and {} are both set; exactly one names the control address",
                                    kSocketVar, kPortVar));
  }
  if (socket) {
    if (socket->empty() || socket->size() > kMaxSocketPath)
      return config_error(kControlTarget,
                          fmt::format("{} is not a unix socket path: {}", kSocketVar, lossy(*socket)));
    c.control_socket = std::move(*socket);
  } else if (!port) {
    return config_error(kControlTarget,
                        fmt::format("required env var {} or {} is not set", kSocketVar, kPortVar));
  } else {
    // Zero parses as a number but cannot name a port to connect to, so it is refused separately.
    // The bound of 65535 makes the narrowing cast below lossless.
    auto control = common::is_valid_utf8(*port) ? parse_decimal(*port, 65535) : std::nullopt;
    if (!control || *control == 0)
      return config_error(kControlTarget, fmt::format("{} is not a TCP port: {}", kPortVar, lossy(*port)));
    c.control_port = static_cast<uint16_t>(*control);
  }

  auto secret = read_required(env, "ROVUVIROD_BLOBS_CONTROL_SECRET");
  if (!secret) return std::unexpected(secret.error());
  c.control_secret = std::move(*secret);
  auto store = read_required(env, "ROVUVIROD_BLOBS_STORE_DIR");
  if (!store) return std::unexpected(store.error());
  c.store_dir = std::move(*store);

  auto bind = env_number(env, "ROVUVIROD_BLOBS_BIND_PORT", 65535);
  if (!bind) return std::unexpected(bind.error());
  // The outer dereference takes the optional out of the Expected, the inner one the number. Unset
  // leaves bind_port empty, while an explicit 0 is stored as 0.
  if (*bind) c.bind_port = static_cast<uint16_t>(**bind);
  auto relay_only = env_number(env, "ROVUVIROD_BLOBS_RELAY_ONLY", 255);
  if (!relay_only) return std::unexpected(relay_only.error());
  // An empty optional equals no number, so unset gives false here and true for the two != 0 tests
  // below, matching the struct's defaults. Only 1 turns relay_only on; a value of 2 leaves it off,
  // yet would leave port mapping and mdns on.
  c.relay_only = *relay_only == 1u;
  auto mapper = env_number(env, "ROVUVIROD_BLOBS_PORTMAPPER", 255);
  if (!mapper) return std::unexpected(mapper.error());
  c.port_mapping = *mapper != 0u;
  auto mdns = env_number(env, "ROVUVIROD_BLOBS_MDNS", 255);
  if (!mdns) return std::unexpected(mdns.error());
  c.mdns = *mdns != 0u;
  return c;
}

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminating NUL, which a string_view does not promise, hence the temporary
    // string.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

}  // namespace rovuvirod::blobs
