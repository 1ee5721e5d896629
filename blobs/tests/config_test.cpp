// The configuration from the environment: values, forms and the first failure.
#include <gtest/gtest.h>

#include <map>

#include "config.h"
#include "rovuvirod/common/expected.h"

namespace rovuvirod::blobs {
namespace {

using Env = std::map<std::string, std::string>;

// Hands the map to read_config as its lookup function, so the tests leave the process environment
// alone. An absent key gives nullopt while a key with an empty value gives an empty string; the
// cases with an empty socket, secret or port rest on that difference.
common::Expected<ServiceConfig, ConfigError> read(Env env) {
  return read_config([&](std::string_view name) -> std::optional<std::string> {
    // The map's default comparator can't look up a string_view, so the name becomes a string
    // first.
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// The smallest environment these tests read without an error. `extra` replaces a variable of the
// same name, so a case may override a default; to remove one, a test erases it from the returned
// map.
Env base(Env extra = {}) {
  Env e{{"ROVUVIROD_BLOBS_CONTROL_PORT", "4000"},
        {"ROVUVIROD_BLOBS_CONTROL_SECRET", "s"},
        {"ROVUVIROD_BLOBS_STORE_DIR", "/tmp/x"}};
  for (auto& [k, v] : extra) e[k] = v;
  return e;
}

TEST(Config, ControlPortForms) {
  // A case without a port must be refused. One plus sign and leading zeros are accepted, and the
  // range is 1 to 65535: 0 and 65536 fall just outside it.
  struct Case {
    std::string value;
    std::optional<uint16_t> port;
  } cases[] = {{"+8080", 8080},     {"08080", 8080}, {"1", 1},    {"65535", 65535},
               {"0", {}},           {"65536", {}},   {"", {}},    {"+", {}},
               {"-1", {}},          {" 80", {}},     {"80a", {}}, {"++1", {}},
               {"\xff\x38\x30", {}}};
  for (const auto& c : cases) {
    auto r = read(base({{"ROVUVIROD_BLOBS_CONTROL_PORT", c.value}}));
    if (c.port) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(r->control_port, *c.port);
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().target, "rovuvirod_blobs::control_client");
      EXPECT_TRUE(r.error().message.starts_with("ROVUVIROD_BLOBS_CONTROL_PORT is not a TCP port: "))
          << r.error().message;
    }
  }
  // Invalid UTF-8 shows as the replacement character, without quotes.
  auto r = read(base({{"ROVUVIROD_BLOBS_CONTROL_PORT", "\xff\x38\x30"}}));
  // The bad byte 0xff becomes the three bytes of U+FFFD and the two digits stay. The literal is
  // split because "\xBD80" would be read as one long hex escape.
  EXPECT_EQ(r.error().message,
            "ROVUVIROD_BLOBS_CONTROL_PORT is not a TCP port: \xEF\xBF\xBD"
            "80");
}

TEST(Config, ControlAddressVariables) {
  // An empty socket variable still counts as set, so together with the port it is the "both" case.
  Env both = base({{"ROVUVIROD_BLOBS_CONTROL_SOCKET", ""}});
  Env socket_only = both;
  socket_only.erase("ROVUVIROD_BLOBS_CONTROL_PORT");
  Env neither = base();
  neither.erase("ROVUVIROD_BLOBS_CONTROL_PORT");
  // With the port erased, the empty path is refused as a path and not as a missing variable. The
  // slash and 107 letters make 108 bytes, which leaves no room in Linux's sun_path for the ending
  // null; 106 letters make 107 bytes and fit.
  struct Case {
    Env env;
    std::string message;
  } cases[] = {
      {both,
       "env vars ROVUVIROD_BLOBS_CONTROL_SOCKET and ROVUVIROD_BLOBS_CONTROL_PORT are both set; exactly one "
       "names the "
       "control address"},
      {socket_only, "ROVUVIROD_BLOBS_CONTROL_SOCKET is not a unix socket path: "},
      {[&] {
         Env e = socket_only;
         e["ROVUVIROD_BLOBS_CONTROL_SOCKET"] = "/" + std::string(107, 'x');
         return e;
       }(),
       "ROVUVIROD_BLOBS_CONTROL_SOCKET is not a unix socket path: /" + std::string(107, 'x')},
      {neither, "required env var ROVUVIROD_BLOBS_CONTROL_SOCKET or ROVUVIROD_BLOBS_CONTROL_PORT is not set"},
  };
  for (const auto& c : cases) {
    auto r = read(c.env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().target, "rovuvirod_blobs::control_client");
  }
  // A socket path alone names the control address; the longest sun_path takes is fine.
  socket_only["ROVUVIROD_BLOBS_CONTROL_SOCKET"] = "/" + std::string(106, 'x');
  auto r = read(socket_only);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->control_socket, "/" + std::string(106, 'x'));
}

TEST(Config, RequiredAndOptionalValues) {
  // An empty secret is accepted, unlike an empty port or socket path: the variable only has to be
  // present.
  auto r = read(base({{"ROVUVIROD_BLOBS_CONTROL_SECRET", ""}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->control_secret, "");
  // An unset bind port stays nullopt, which keeps it apart from an explicit 0.
  EXPECT_EQ(r->bind_port, std::nullopt);
  EXPECT_FALSE(r->relay_only);
  EXPECT_TRUE(r->port_mapping);
  EXPECT_TRUE(r->mdns);

  Env no_store = base();
  no_store.erase("ROVUVIROD_BLOBS_STORE_DIR");
  auto missing = read(no_store);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "required env var ROVUVIROD_BLOBS_STORE_DIR is not set");
  // The target tells which part refused: a missing store directory is reported under the service's
  // own name, not under the control client's.
  EXPECT_EQ(missing.error().target, "rovuvirod_blobs");
}

TEST(Config, FlagsAndBindPort) {
  // Flags are read as numbers from 0 to 255, so 256, an empty value, "-0" and words are refused.
  // Relay-only is on for exactly 1, and 2 or 255 leave it off, while mDNS is also on for 7.
  struct Case {
    const char* var;
    std::string value;
    std::optional<bool> on;  // none: refused
  } cases[] = {
      {"ROVUVIROD_BLOBS_RELAY_ONLY", "1", true},    {"ROVUVIROD_BLOBS_RELAY_ONLY", "+1", true},
      {"ROVUVIROD_BLOBS_RELAY_ONLY", "0", false},   {"ROVUVIROD_BLOBS_RELAY_ONLY", "2", false},
      {"ROVUVIROD_BLOBS_RELAY_ONLY", "255", false}, {"ROVUVIROD_BLOBS_RELAY_ONLY", "", {}},
      {"ROVUVIROD_BLOBS_RELAY_ONLY", "-0", {}},     {"ROVUVIROD_BLOBS_RELAY_ONLY", "256", {}},
      {"ROVUVIROD_BLOBS_RELAY_ONLY", "yes", {}},    {"ROVUVIROD_BLOBS_MDNS", "00", false},
      {"ROVUVIROD_BLOBS_MDNS", "7", true},          {"ROVUVIROD_BLOBS_PORTMAPPER", "0", false},
  };
  for (const auto& c : cases) {
    auto r = read(base({{c.var, c.value}}));
    if (!c.on) {
      ASSERT_FALSE(r) << c.var << "=" << c.value;
      EXPECT_EQ(r.error().message,
                std::string("env var ") + c.var + " has an invalid value \"" + c.value + "\"");
      continue;
    }
    ASSERT_TRUE(r) << c.var << "=" << c.value;
    const bool got = std::string(c.var) == "ROVUVIROD_BLOBS_RELAY_ONLY" ? r->relay_only
                     : std::string(c.var) == "ROVUVIROD_BLOBS_MDNS"     ? r->mdns
                                                                        : r->port_mapping;
    EXPECT_EQ(got, *c.on) << c.var << "=" << c.value;
  }
  // Zero is a valid bind port though it is refused as a control port; 70000 doesn't fit 16 bits.
  auto zero = read(base({{"ROVUVIROD_BLOBS_BIND_PORT", "0"}}));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->bind_port, 0);
  auto big = read(base({{"ROVUVIROD_BLOBS_BIND_PORT", "70000"}}));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "env var ROVUVIROD_BLOBS_BIND_PORT has an invalid value \"70000\"");
}

}  // namespace
}  // namespace rovuvirod::blobs
