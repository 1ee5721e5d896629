// The blob service's configuration, read once from the environment.
//
// Every failure is a configuration error: the entry logs it at error level
// under its target and ends the process with exit code 2, before any
// connection, file or socket is opened.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "rovuvirod/common/expected.h"

namespace rovuvirod::blobs {

// Linux has unix sockets: ROVUVIROD_BLOBS_CONTROL_SOCKET names one in place
// of the TCP port.
inline constexpr size_t kMaxSocketPath = 107;  // sun_path without its NUL

struct ServiceConfig {
  uint16_t control_port = 0;                  // when no socket is named
  std::optional<std::string> control_socket;  // the controller's unix socket
  std::string control_secret;
  std::string store_dir;
  std::optional<uint16_t> bind_port;
  bool relay_only = false;
  bool port_mapping = true;
  bool mdns = true;
};

struct ConfigError {
  std::string target;   // log target: "rovuvirod_blobs" or "rovuvirod_blobs::control_client"
  std::string message;  // the error-level record's text
};

// The value of a variable as raw bytes, or none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the variables in their fixed order; the first failure is returned.
common::Expected<ServiceConfig, ConfigError> read_config(const EnvLookup& env);

// "+8080" and "08080" are 8080; blanks, signs other than one leading "+",
// non-digits and values past `max` are refused.
std::optional<uint32_t> parse_decimal(std::string_view text, uint32_t max);

// The process environment.
EnvLookup process_env();

}  // namespace rovuvirod::blobs
