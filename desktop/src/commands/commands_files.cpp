// The page's reads of library files on this machine (whole, a range, the
// size), cancelling registered reads, opening library files and share
// items, and rendition files as file URLs. Every file is named by a library
// file id and a rendition name and resolved to a local path first; every
// failure reaches the page as a FileCommandError object.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app_configuration.h"
#include "command_args.h"
#include "commands/commands_bodies.h"
#include "controller_manager/commands.h"
#include "exit/close_request.h"
#include "exit/exit_intent.h"
#include "ipc.h"
#include "ipc/relay.h"
#include "ipc/subscription.h"
#include "lib/save_files.h"
#include "protocol.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/commands.h"
#include "rovuvirod/desktop/controller_manager.h"
#include "rovuvirod/desktop/deep_link.h"
#include "rovuvirod/desktop/file_streaming.h"
#include "rovuvirod/desktop/media.h"
#include "rovuvirod/desktop/peer_firewall.h"
#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/desktop/session.h"
#include "rovuvirod/desktop/tray.h"
#include "rovuvirod/desktop/uninstall.h"
#include "rovuvirod/desktop/updater.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::commands {
namespace {

namespace fs = std::filesystem;
namespace file = platform::file;
using common::ErrorKind;
using common::fail;
using lib::FileCommandError;
using Json = nlohmann::ordered_json;

// Outcome of the file work below: a value, or the error in the form the page reads. The commands
// turn the error side into an Answer through rejected().
template <class T>
using Filed = std::expected<T, FileCommandError>;

// Largest piece asked of one read, 1,048,576 bytes. It also bounds how much is read between two
// looks at the stop flag.
constexpr std::size_t kReadChunk = 1 << 20;

// The kind is io whatever went wrong. The message, reason code and status travel inside the JSON
// text, so a caller must not tell failures apart by the kind.
Answer rejected(const FileCommandError& e) {
  return fail(ErrorKind::io, e.json());
}

// The one form in which a cancelled load is answered, whether it is refused at registration,
// stopped between pieces or noticed after the last one.
FileCommandError aborted() {
  return {"aborted", "aborted", 499};
}

// Turns a file id and rendition name into a path, through the media scheme's resolver when there
// is one and otherwise by the controller's file.path procedure. The path comes back without a
// check of what it names, so callers must look at the file themselves.
Filed<std::string> resolve_rendition(CommandParts& app, const std::string& file_id, const std::string& name) {
  if (app.renditions) {
    auto path = app.renditions->resolve(file_id, name);
    if (!path)
      return std::unexpected(
          FileCommandError{path.error().message, path.error().reason_code, path.error().status});
    return std::move(*path);
  }
  // No media scheme in this build: the controller is asked directly.
  if (!protocol::valid_rendition_pair(file_id, name))
    return std::unexpected(FileCommandError{"invalid rendition path", std::nullopt, 400});
  // Built only once the pair has passed validation, so an invalid id or name is answered with 400
  // and no request goes out.
  Json input;
  input["fileId"] = file_id;
  input["name"] = name;
  auto found = controller_query_strings(app, "file.path", input.dump(), {"path"});
  if (!found) return std::unexpected(found.error());
  // One field was asked for, so a successful reply holds exactly one string and front() exists.
  return std::move(found->front());
}

// Reads exactly `count` bytes at `offset`; an early end of file is an error.
// Watches `stop` between pieces.
Filed<std::string> read_exact(const file::File& in, uint64_t offset, uint64_t count,
                              const std::atomic<bool>* stop) {
  // The whole result is allocated before the first read. A count of zero skips the loop and gives
  // an empty string. A count too large to allocate throws, which is why the callers run this
  // inside guarded().
  std::string out(count, '\0');
  uint64_t got = 0;
  while (got < count) {
    if (stop && stop->load()) return std::unexpected(aborted());
    // The minimum is taken in 64 bits and narrowed afterwards, so a large remainder is not cut off
    // first. With count 2,500,000 and full reads, the pieces are 1,048,576, 1,048,576 and 402,848
    // bytes.
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(count - got, kReadChunk));
    auto n = in.read_at(offset + got, std::span(reinterpret_cast<uint8_t*>(out.data()) + got, want));
    if (!n)
      return std::unexpected(FileCommandError{fmt::format("read: {}", n.error().text()), std::nullopt, 503});
    // Zero bytes before the count is reached means the file is now shorter than the size the
    // caller measured. Without this exit, got would stop growing and the loop would never end.
    if (*n == 0)
      return std::unexpected(FileCommandError{"read: failed to fill whole buffer", std::nullopt, 503});
    // A read may return less than was asked. Advancing by what arrived keeps the file offset and
    // the buffer position in step for the next piece.
    got += *n;
  }
  return out;
}

struct Request {
  std::string file_id;
  std::string name;
};

// A bad argument leaves as the error the parser gave, since callers pass it on with ROVU_TRY
// before their guarded work starts. It does not go through rejected().
common::Result<Request> file_arguments(const Arguments& args) {
  Request r;
  r.file_id = ROVU_TRY(args.text("fileId"));
  r.name = ROVU_TRY(args.text("name"));
  return r;
}

// A failure of the worker itself (an exception out of blocking code) as the page receives it.
template <class F>
auto guarded(F&& work) -> decltype(work()) {
  // The work must return a Filed type, because the error built in the handler has to convert to
  // the same return type. Errors the work returns pass through unchanged; only exceptions derived
  // from std::exception become a 500.
  try {
    return work();
  } catch (const std::exception& e) {
    return std::unexpected(FileCommandError{fmt::format("task failed: {}", e.what()), std::nullopt, 500});
  }
}

// A file path's segment in a file URL, as the URL standard writes it: C0
// controls, space, " # % / < > ? \ ` { } and every byte past "~" are
// percent-encoded; every other printable byte stays, "[ ] ^ |" included.
std::string encode_segment(std::string_view segment) {
  // Built once, on the first call. The percent sign is not in the list, so a literal one is
  // encoded too: "50% a.mov" becomes "50%25%20a.mov" and decodes back to the same name.
  static const auto kKept = common::PercentSafeSet::unreserved_and("!$&'()*+,;=:@[]^|");
  return common::percent_encode(segment, kKept);
}

}  // namespace

// --- Resolution ------------------------------------------------------------------------

std::expected<std::vector<std::string>, FileCommandError> controller_query_strings(
    CommandParts& app, std::string_view procedure, const std::string& input_json,
    std::initializer_list<const char*> fields) {
  // Having no client and failing to send are both reported as an unreachable controller, through
  // the same mapping as errors in the reply, so the page sees one set of messages and statuses.
  auto unreachable = [](std::string message) {
    protocol::MediaResolveError e{protocol::MediaResolveError::Kind::unreachable, std::move(message), {}, 0};
    const auto parts = protocol::error_into_response_parts(e);
    return std::unexpected(FileCommandError{parts.message, parts.reason_code, parts.status});
  };
  auto client = app.controller.client();
  if (!client) return unreachable(client.error().message);
  ControllerRequest request;
  request.method = ControllerRequest::Method::get;
  // The JSON travels as a query parameter, so everything but unreserved characters is encoded. A
  // quote, brace or ampersand in a value then cannot end or split the parameter: {"name":"a&b"} is
  // sent as %7B%22name%22%3A%22a%26b%22%7D.
  request.procedure = fmt::format("{}?input={}", procedure,
                                  common::percent_encode(input_json, common::PercentSafeSet::unreserved()));
  auto sent = (*client)->send(request);
  if (!sent) return unreachable(sent.error().message);
  auto reply = protocol::interpret_trpc_reply(procedure, sent->status, sent->body);
  if (!reply) {
    const auto parts = protocol::error_into_response_parts(reply.error());
    return std::unexpected(FileCommandError{parts.message, parts.reason_code, parts.status});
  }
  auto data = trpc_result_data(*reply);
  std::vector<std::string> out;
  // All or nothing: the first field that is absent or not a string fails the whole query. On
  // success the strings stand in the order of the fields asked for, which lets callers pick them
  // by position.
  for (const char* field : fields) {
    // The tests run left to right, so the key is looked up only after the data is known to be an
    // object that contains it.
    if (!data || !data->is_object() || !data->contains(field) || !(*data)[field].is_string())
      return std::unexpected(
          FileCommandError{fmt::format("resolve: missing {} in JSON", field), std::nullopt, 503});
    out.push_back((*data)[field].get<std::string>());
  }
  return out;
}

// Adds the file check that resolve_rendition leaves out. The result is a path and not an open
// handle, so each caller opens or inspects the file itself and must handle a failure there again.
std::expected<std::string, FileCommandError> resolve_local_file(CommandParts& app, const std::string& file_id,
                                                                const std::string& name) {
  std::string path = ROVU_TRY(resolve_rendition(app, file_id, name));
  auto info = file::path_info(path);
  if (!info)
    return std::unexpected(
        FileCommandError{fmt::format("metadata: {}", info.error().text()), std::nullopt, 503});
  // Only regular files: a folder, a pipe or a device is never read.
  if (info->kind != file::FileKind::regular)
    return std::unexpected(FileCommandError{"expected a regular file", std::nullopt, 503});
  return path;
}

// --- Reads --------------------------------------------------------------------------------

Answer read_local_file_bytes(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const Request r = ROVU_TRY(file_arguments(args));
  const auto load_id = ROVU_TRY(args.optional_text("loadId"));
  // Stays empty when the call has no loadId or there is no load registry; the read then runs to
  // its end without being cancellable.
  std::optional<LoadRegistration> registration;
  if (load_id && app.media_loads) {
    registration = app.media_loads->register_load(*load_id);
    if (!registration) return rejected(aborted());
  }
  // Gives the registration back on every way out, including a failed or aborted read. It is
  // declared after the registration it refers to, so it is destroyed first, while that object
  // still exists.
  struct Unregister {
    std::optional<LoadRegistration>& r;
    ~Unregister() {
      if (r && r->unregister) r->unregister();
    }
  } unregister{registration};
  // Points at the flag held by the registration, which outlives the read. Null means there is
  // nothing to watch, and read_exact then skips its checks.
  const std::atomic<bool>* stop = registration ? registration->aborted.get() : nullptr;
  auto bytes = guarded([&]() -> Filed<std::string> {
    const std::string path = ROVU_TRY(resolve_local_file(app, r.file_id, r.name));
    // Resolving may involve a request to the controller, so a cancel that came in meanwhile is
    // noticed before the file is opened.
    if (stop && stop->load()) return std::unexpected(aborted());
    auto in = file::File::open(path, file::Open::read);
    if (!in)
      return std::unexpected(FileCommandError{fmt::format("read: {}", in.error().text()), std::nullopt, 503});
    auto info = in->info();
    if (!info)
      return std::unexpected(
          FileCommandError{fmt::format("read: {}", info.error().text()), std::nullopt, 503});
    // The size when opened bounds the read: a file that grows meanwhile is not followed.
    return read_exact(*in, 0, info->size, stop);
  });
  if (!bytes) return rejected(bytes.error());
  // read_exact looks at the flag only before each piece, so a cancel during the last one, or for
  // an empty file, is caught here and the bytes are dropped.
  if (stop && stop->load()) return rejected(aborted());
  return platform::shell::raw_answer(*bytes);
}

Answer read_local_file_range(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const Request r = ROVU_TRY(file_arguments(args));
  // Both bounds are byte positions and end is inclusive, so start 0 with end 99 asks for 100
  // bytes.
  const uint64_t start = ROVU_TRY(args.unsigned_integer("start"));
  const uint64_t end = ROVU_TRY(args.unsigned_integer("end"));
  auto bytes = guarded([&]() -> Filed<std::string> {
    const std::string path = ROVU_TRY(resolve_local_file(app, r.file_id, r.name));
    auto in = file::File::open(path, file::Open::read);
    if (!in)
      return std::unexpected(FileCommandError{fmt::format("open: {}", in.error().text()), std::nullopt, 503});
    auto info = in->info();
    if (!info)
      return std::unexpected(
          FileCommandError{fmt::format("metadata: {}", info.error().text()), std::nullopt, 503});
    const uint64_t size = info->size;
    // A reversed range, or one that starts at or past the end, gives empty bytes and not an error.
    // An empty file always leaves here, which keeps size - 1 below from wrapping around zero.
    if (end < start || start >= size) return std::string();
    // An end past the file is clamped to its last byte. For a size of 1000, start 900 and end
    // 2000, last is 999 and 100 bytes are read.
    const uint64_t last = std::min(size - 1, end);
    // Range reads are not registered, so there is no flag to pass and they cannot be cancelled.
    return read_exact(*in, start, last - start + 1, nullptr);
  });
  if (!bytes) return rejected(bytes.error());
  return platform::shell::raw_answer(*bytes);
}

Answer local_file_size(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const Request r = ROVU_TRY(file_arguments(args));
  auto size = guarded([&]() -> Filed<uint64_t> {
    const std::string path = ROVU_TRY(resolve_local_file(app, r.file_id, r.name));
    auto info = file::path_info(path);
    if (!info)
      return std::unexpected(
          FileCommandError{fmt::format("metadata: {}", info.error().text()), std::nullopt, 503});
    return info->size;
  });
  if (!size) return rejected(size.error());
  // The bare decimal number is already valid JSON text.
  return std::to_string(*size);
}

Answer cancel_local_file_load(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const std::string id = ROVU_TRY(args.text("loadId"));
  // The outcome is not reported: once the argument is read the page gets null, with or without a
  // registry. The cancelled read gives its own aborted answer on its own call.
  if (app.media_loads) app.media_loads->cancel(id);
  return std::string("null");
}

// The same cancel under a second command name. The call is handed on unchanged, so it needs the
// same loadId argument.
Answer load_abort(CommandParts& app, const InvokeCall& call) {
  return cancel_local_file_load(app, call);
}

// --- Opening --------------------------------------------------------------------------------

Answer open_library_file(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const Request r = ROVU_TRY(file_arguments(args));
  // The bool only marks success and is never false; every failure is on the error side.
  auto opened = guarded([&]() -> Filed<bool> {
    const std::string path = ROVU_TRY(resolve_local_file(app, r.file_id, r.name));
    if (auto info = file::path_info(path); !info)
      return std::unexpected(FileCommandError{info.error().text(), std::nullopt, 503});
    if (auto done = open_with_system_handler(app, path); !done)
      return std::unexpected(FileCommandError{done.error().message, std::nullopt, 503});
    return true;
  });
  if (!opened) return rejected(opened.error());
  return std::string("null");
}

// Unlike the library file commands, failures here are plain errors with a kind and a message, not
// the FileCommandError JSON.
Answer open_share_item(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const std::string item = ROVU_TRY(args.text("itemId"));
  const std::string open_with = ROVU_TRY(args.enumeration("openWith", {"application", "finder"}));
  const auto application = ROVU_TRY(args.optional_text("application"));
  if (!app.file_streaming)
    return fail(ErrorKind::unavailable, "file streaming is not available in this build");
  common::Result<ShareOpenResult> result;
  try {
    // The view borrows the text in application, which lives until this function returns.
    result = app.file_streaming->open_share_item(
        item, open_with, application ? std::optional<std::string_view>(*application) : std::nullopt);
  } catch (const std::exception& e) {
    return fail(ErrorKind::internal, e.what());
  }
  if (!result) return fail(ErrorKind::unavailable, std::move(result.error().message));
  Json answer;
  answer["opened"] = result->outcome;
  // The path key is present in every successful answer, as null when the result carries no path.
  answer["path"] = result->path ? Json(*result->path) : Json(nullptr);
  return answer.dump();
}

Answer premiere_installations(CommandParts&, const InvokeCall&) {
  // No editing-program discovery on this platform.
  return std::string("[]");
}

// --- Rendition file URLs ----------------------------------------------------------------------

common::Result<std::string> file_url(const fs::path& path) {
  if (!path.is_absolute())
    return fail(ErrorKind::invalid_argument,
                fmt::format("cannot convert path to file URL: {}", path.string()));
  std::string url = "file://";
  for (const auto& part : path.relative_path()) url += "/" + encode_segment(part.string());
  if (path.relative_path().empty()) url += "/";
  return url;
}

Answer resolve_rendition_file_url(CommandParts& app, const InvokeCall& call) {
  const Arguments args = ROVU_TRY(Arguments::parse(call.command, call.payload));
  const Request r = ROVU_TRY(file_arguments(args));
  auto url = guarded([&]() -> Filed<std::string> {
    // Uses resolve_rendition and makes the regular-file check itself, so that the messages below
    // can name the path, which those of resolve_local_file do not.
    const std::string path = ROVU_TRY(resolve_rendition(app, r.file_id, r.name));
    auto info = file::path_info(path);
    if (!info)
      return std::unexpected(
          FileCommandError{fmt::format("metadata {}: {}", path, info.error().text()), std::nullopt, 503});
    if (info->kind != file::FileKind::regular)
      return std::unexpected(
          FileCommandError{fmt::format("not a regular file: {}", path), std::nullopt, 503});
    auto u = file_url(path);
    if (!u) return std::unexpected(FileCommandError{u.error().message, std::nullopt, 503});
    return std::move(*u);
  });
  if (!url) return rejected(url.error());
  Json answer;
  answer["url"] = *url;
  return answer.dump();
}

}  // namespace rovuvirod::desktop::commands
