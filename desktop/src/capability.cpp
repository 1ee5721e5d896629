#include "capability.h"

#include <nlohmann/json.hpp>

#include "rovuvirod/common/json_value.h"
#include "rovuvirod/common/json_writer.h"

#include "capability_files.h"
#include "rovuvirod/common/expected.h"

namespace rovuvirod::desktop {
namespace {

using common::ErrorKind;
using common::fail;
using Json = nlohmann::json;

// The window shell's plugin prefix: its name and "-plugin-".
constexpr std::string_view kShellPluginPrefix = "shell-plugin-";

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

common::Result<ScopeValue> scope_value(const Json& j, int depth) {
  if (depth > 32) return fail(ErrorKind::invalid_argument, "scope value nested too deeply");
  switch (j.type()) {
    case Json::value_t::null:
      return ScopeValue{};
    case Json::value_t::boolean:
      return ScopeValue{j.get<bool>()};
    case Json::value_t::number_integer:
      return ScopeValue{j.get<int64_t>()};
    case Json::value_t::number_unsigned:
      if (j.get<uint64_t>() > uint64_t(INT64_MAX)) return ScopeValue{j.get<double>()};
      return ScopeValue{j.get<int64_t>()};
    case Json::value_t::number_float:
      return ScopeValue{j.get<double>()};
    case Json::value_t::string:
      return ScopeValue{j.get<std::string>()};
    case Json::value_t::array: {
      ScopeValue::List list;
      for (const Json& e : j) list.push_back(ROVU_TRY(scope_value(e, depth + 1)));
      return ScopeValue{std::move(list)};
    }
    case Json::value_t::object: {
      ScopeValue::Map map;
      for (auto it = j.begin(); it != j.end(); ++it)  // nlohmann orders object keys
        map.emplace_back(it.key(), ROVU_TRY(scope_value(it.value(), depth + 1)));
      return ScopeValue{std::move(map)};
    }
    default:
      return fail(ErrorKind::invalid_argument, "unsupported scope value");
  }
}

common::Result<std::vector<std::string>> texts(const Json& j, const char* key) {
  if (!j.is_array()) return fail(ErrorKind::invalid_argument, std::string(key) + " must be a list");
  std::vector<std::string> out;
  for (const Json& e : j) {
    if (!e.is_string()) return fail(ErrorKind::invalid_argument, std::string(key) + " must hold texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

common::Result<std::vector<ScopeValue>> scope_list(const Json& j) {
  if (!j.is_array()) return fail(ErrorKind::invalid_argument, "scope entries must be a list");
  std::vector<ScopeValue> out;
  for (const Json& e : j) out.push_back(ROVU_TRY(scope_value(e, 0)));
  return out;
}

}  // namespace

std::string_view identifier_error_name(IdentifierError e) {
  switch (e) {
    case IdentifierError::plugin_prefix:
      return "plugin prefix";
    case IdentifierError::too_long:
      return "too long";
    case IdentifierError::empty:
      return "empty";
    case IdentifierError::invalid_format:
      return "invalid format";
    case IdentifierError::multiple_separators:
      return "multiple separators";
    case IdentifierError::trailing_hyphen:
      return "trailing hyphen";
    case IdentifierError::prefix_without_base:
      return "prefix without base";
  }
  return "invalid";
}

std::string_view PermissionIdentifier::area() const {
  return separator ? std::string_view(text).substr(0, *separator) : std::string_view();
}
std::string_view PermissionIdentifier::name() const {
  return separator ? std::string_view(text).substr(*separator + 1) : std::string_view(text);
}

common::Expected<PermissionIdentifier, IdentifierError> parse_permission_identifier(std::string_view text) {
  if (text.size() > 12 && text.substr(0, kShellPluginPrefix.size()) == kShellPluginPrefix)
    return std::unexpected(IdentifierError::plugin_prefix);
  if (text.size() > kMaxPermissionIdentifier) return std::unexpected(IdentifierError::too_long);
  if (text.empty()) return std::unexpected(IdentifierError::empty);
  if (!alnum(text[0])) return std::unexpected(IdentifierError::invalid_format);
  const bool core = text.substr(0, 5) == "core:";
  std::optional<std::size_t> separator;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i], prev = text[i - 1];
    if (alnum(c)) continue;
    if (c == '-') {
      if (prev == ':') return std::unexpected(IdentifierError::invalid_format);
    } else if (c == ':') {
      if (prev == '-') return std::unexpected(IdentifierError::invalid_format);
      if (separator && !core) return std::unexpected(IdentifierError::multiple_separators);
      separator = i;
    } else {
      return std::unexpected(IdentifierError::invalid_format);
    }
  }
  if (text.back() == '-') return std::unexpected(IdentifierError::trailing_hyphen);
  if (text.back() == ':') return std::unexpected(IdentifierError::prefix_without_base);
  return PermissionIdentifier{std::string(text), separator};
}

common::Result<PermissionRef> permission_ref(std::string_view identifier,
                                             std::optional<std::vector<ScopeValue>> allow) {
  auto id = parse_permission_identifier(identifier);
  if (!id)
    return fail(ErrorKind::invalid_argument, "permission identifier '" + std::string(identifier) +
                                                 "': " + std::string(identifier_error_name(id.error())));
  return PermissionRef{std::move(*id), std::move(allow), std::nullopt};
}

common::Result<Capability> parse_capability_file(std::string_view json) {
  if (json.size() > (1 << 20)) return fail(ErrorKind::resource_exhausted, "capability file too large");
  auto parsed = common::parse_json_value(json);
  if (!parsed) return fail(ErrorKind::invalid_argument, "capability file: " + parsed.error().message);
  const Json& j = *parsed;
  if (!j.is_object()) return fail(ErrorKind::invalid_argument, "capability file is not a JSON object");
  Capability cap;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "$schema") continue;
    if (key == "identifier" || key == "description") {
      if (!v.is_string()) return fail(ErrorKind::invalid_argument, key + " must be a text");
      (key == "identifier" ? cap.identifier : cap.description) = v.get<std::string>();
    } else if (key == "local") {
      if (!v.is_boolean()) return fail(ErrorKind::invalid_argument, "local must be a boolean");
      cap.local = v.get<bool>();
    } else if (key == "windows") {
      cap.windows = ROVU_TRY(texts(v, "windows"));
    } else if (key == "webviews") {
      cap.webviews = ROVU_TRY(texts(v, "webviews"));
    } else if (key == "remote") {
      if (!v.is_object() || v.size() != 1 || !v.contains("urls"))
        return fail(ErrorKind::invalid_argument, "remote must be an object with \"urls\"");
      cap.remote_urls = ROVU_TRY(texts(v["urls"], "remote urls"));
    } else if (key == "platforms") {
      std::vector<Platform> platforms;
      for (const std::string& name : ROVU_TRY(texts(v, "platforms"))) {
        auto p = platform_from_name(name);
        if (!p) return fail(ErrorKind::invalid_argument, "unknown platform '" + name + "'");
        platforms.push_back(*p);
      }
      cap.platforms = std::move(platforms);
    } else if (key == "permissions") {
      if (!v.is_array()) return fail(ErrorKind::invalid_argument, "permissions must be a list");
      for (const Json& e : v) {
        if (e.is_string()) {
          cap.permissions.push_back(ROVU_TRY(permission_ref(e.get<std::string>())));
          continue;
        }
        if (!e.is_object() || !e.contains("identifier") || !e["identifier"].is_string())
          return fail(ErrorKind::invalid_argument, "a permission must be a text or an object");
        PermissionRef ref = ROVU_TRY(permission_ref(e["identifier"].get<std::string>()));
        for (auto pit = e.begin(); pit != e.end(); ++pit) {
          if (pit.key() == "allow")
            ref.allow = ROVU_TRY(scope_list(pit.value()));
          else if (pit.key() == "deny")
            ref.deny = ROVU_TRY(scope_list(pit.value()));
          else if (pit.key() != "identifier")
            return fail(ErrorKind::invalid_argument, "unknown permission key '" + pit.key() + "'");
        }
        cap.permissions.push_back(std::move(ref));
      }
    } else {
      return fail(ErrorKind::invalid_argument, "unknown capability key '" + key + "'");
    }
  }
  if (cap.identifier.empty()) return fail(ErrorKind::invalid_argument, "capability without identifier");
  return cap;
}

namespace {

void write_scope(common::JsonWriter& w, const ScopeValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.boolean(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.i64(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.f64(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.string(x);
        } else if constexpr (std::is_same_v<T, ScopeValue::List>) {
          w.begin_array();
          for (const ScopeValue& e : x) write_scope(w, e);
          w.end_array();
        } else {
          w.begin_object();
          for (const auto& [k, e] : x) {
            w.key(k);
            write_scope(w, e);
          }
          w.end_object();
        }
      },
      v.value);
}

void write_texts(common::JsonWriter& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const std::string& t : texts) w.string(t);
  w.end_array();
}

}  // namespace

std::string capability_json(const Capability& c) {
  std::string out;
  common::JsonWriter w(out);
  w.begin_object().key("identifier").string(c.identifier).key("description").string(c.description);
  if (c.remote_urls) {
    w.key("remote").begin_object().key("urls");
    write_texts(w, *c.remote_urls);
    w.end_object();
  }
  w.key("local").boolean(c.local);
  if (!c.windows.empty()) write_texts(w.key("windows"), c.windows);
  if (!c.webviews.empty()) write_texts(w.key("webviews"), c.webviews);
  w.key("permissions").begin_array();
  for (const PermissionRef& p : c.permissions) {
    if (!p.allow && !p.deny) {
      w.string(p.identifier.text);
      continue;
    }
    w.begin_object().key("identifier").string(p.identifier.text);
    for (const auto& [key, list] : {std::pair{"allow", &p.allow}, std::pair{"deny", &p.deny}}) {
      if (!*list) continue;
      w.key(key).begin_array();
      for (const ScopeValue& v : **list) write_scope(w, v);
      w.end_array();
    }
    w.end_object();
  }
  w.end_array();
  if (c.platforms) {
    w.key("platforms").begin_array();
    for (Platform p : *c.platforms) w.string(platform_name(p));
    w.end_array();
  }
  w.end_object();
  return out;
}

std::optional<std::string_view> find_capability_file(std::string_view name) {
  for (const auto& file : embedded_capability_files())
    if (file.name == name) return file.text;
  return std::nullopt;
}

}  // namespace rovuvirod::desktop
