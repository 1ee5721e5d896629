#include "rovuvirod/testing/controller_https.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <utility>

#include "rovuvirod/common/encoding.h"

namespace rovuvirod::test_controller {
namespace {

constexpr std::string_view kSecretHeader = "x-rovuvirod-transport-secret";
constexpr std::string_view kTrpc = "/trpc/";

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    if (eq == std::string_view::npos) return std::string();
    auto decoded = common::percent_decode(pair.substr(eq + 1));
    return decoded ? std::optional<std::string>(std::move(*decoded)) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<uint64_t> number(std::string_view text) {
  uint64_t v = 0;
  auto [p, e] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (e != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

HttpResponse to_http(const Reply& r) {
  HttpResponse h;
  h.status = r.status;
  h.body = r.body;
  h.pull = r.pull;
  h.fault = r.fault;
  h.cut_after = r.cut_after;
  if (!r.content_type.empty()) h.headers.emplace_back("Content-Type", r.content_type);
  h.headers.insert(h.headers.end(), r.headers.begin(), r.headers.end());
  return h;
}

}  // namespace

std::optional<std::string> ProcedureCall::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        }))
      return v;
  return std::nullopt;
}

Reply Reply::data(const Json& data) {
  return Reply{200, Json{{"result", {{"data", data}}}}.dump()};
}

Reply Reply::error(int status, std::string code, Json extra) {
  Json data = {{"code", code}, {"httpStatus", status}};
  data.update(extra);
  return Reply{status, Json{{"error", {{"message", code}, {"code", -32000}, {"data", data}}}}.dump()};
}

Reply Reply::text(int status, std::string body) {
  return Reply{status, std::move(body), "text/plain"};
}

Reply Reply::hang() {
  Reply r;
  r.fault = HttpResponse::Fault::hang;
  return r;
}

Reply Reply::garbage(std::string bytes) {
  Reply r;
  r.body = std::move(bytes);
  r.fault = HttpResponse::Fault::raw;
  return r;
}

common::Result<std::unique_ptr<HttpsController>> HttpsController::start(ControllerOptions options) {
  std::unique_ptr<HttpsController> c(new HttpsController());
  c->options_ = std::move(options);
  c->ready_state_ = {{"version", c->options_.version}, {"phase", "ready"}, {"bootId", "boot-1"}};
  HttpsController* raw = c.get();
  HttpsServerOptions server{c->options_.cert_pem, c->options_.key_pem, c->options_.port, c->options_.threads};
  c->control_ = ROVU_TRY(HttpsServer::start(server, [raw](HttpRequest r, HttpRespond respond) {
    raw->handle(false, std::move(r), std::move(respond));
  }));
  server.port = c->options_.stream_port;
  c->stream_ = ROVU_TRY(HttpsServer::start(server, [raw](HttpRequest r, HttpRespond respond) {
    raw->handle(true, std::move(r), std::move(respond));
  }));
  return c;
}

HttpsController::~HttpsController() {
  control_.reset();
  stream_.reset();
}

uint16_t HttpsController::port() const {
  return control_->port();
}
uint16_t HttpsController::stream_port() const {
  return stream_->port();
}

void HttpsController::on(std::string procedure, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[std::move(procedure)] = std::move(handler);
}

void HttpsController::set_ready_state(Json data) {
  std::lock_guard lock(mutex_);
  ready_state_ = std::move(data);
}

void HttpsController::set_path(std::string procedure, std::string file_id, std::string name,
                               std::string path) {
  std::lock_guard lock(mutex_);
  paths_[procedure + "\n" + file_id + "\n" + name] = std::move(path);
}

void HttpsController::on_shutdown(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  shutdown_hook_ = std::move(hook);
}

void HttpsController::set_stream_json(std::string target, Json value) {
  std::lock_guard lock(mutex_);
  stream_json_[std::move(target)] = std::move(value);
}

void HttpsController::set_stream_bytes(std::string path, std::string bytes) {
  std::lock_guard lock(mutex_);
  stream_bytes_[std::move(path)] = std::move(bytes);
}

void HttpsController::set_stream_fault(std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  stream_faults_[std::move(path)] = std::move(reply);
}

std::vector<Recorded> HttpsController::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<Recorded> HttpsController::take_requests() {
  std::lock_guard lock(mutex_);
  return std::exchange(requests_, {});
}

std::vector<ProcedureCall> HttpsController::calls(std::string_view procedure) const {
  std::lock_guard lock(mutex_);
  std::vector<ProcedureCall> out;
  for (const ProcedureCall& c : calls_)
    if (c.procedure == procedure) out.push_back(c);
  return out;
}

std::size_t HttpsController::count(std::string_view procedure) const {
  return calls(procedure).size();
}

void HttpsController::handle(bool stream_port, HttpRequest request, HttpRespond respond) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(Recorded{stream_port, request.method, request.target, request.headers, request.body});
  }
  const auto secret = request.header(kSecretHeader);
  if (!secret || *secret != options_.secret) {
    respond(to_http(Reply::error(401, "UNAUTHORIZED")));
    return;
  }
  Reply reply;
  if (stream_port) {
    reply = answer_stream(request);
  } else if (!request.path.starts_with(kTrpc)) {
    reply = Reply::error(404, "NOT_FOUND");
  } else {
    ProcedureCall call{request.method, request.path.substr(kTrpc.size()), nullptr, request.headers};
    if (request.method == "GET") {
      if (auto input = query_value(request.query, "input")) call.input = Json::parse(*input, nullptr, false);
    } else if (!request.body.empty()) {
      call.input = Json::parse(request.body, nullptr, false);
    }
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    reply = answer_procedure(call);
  }
  if (reply.delay.count() > 0) {
    std::thread([respond = std::move(respond), reply = std::move(reply)] {
      std::this_thread::sleep_for(reply.delay);
      respond(to_http(reply));
    }).detach();
    return;
  }
  respond(to_http(reply));
}

Reply HttpsController::answer_procedure(const ProcedureCall& call) {
  std::unique_lock lock(mutex_);
  if (auto h = handlers_.find(call.procedure); h != handlers_.end()) {
    Handler handler = h->second;
    lock.unlock();
    return handler(call);
  }
  const std::string& p = call.procedure;
  if (p == "controller.readyState") {
    Json data = ready_state_;
    if (data.is_object() && !data.contains("bootBeat")) data["bootBeat"] = ++beats_;
    return Reply::data(data);
  }
  if (p == "control.presence") return Reply::data({{"accepted", true}});
  if (p == "identity.sync") return Reply::data({{"applied", true}});
  if (p == "statusReport") return Reply::data({{"status", {{"pausedByUser", false}}}});
  if (p == "controller.shutdown") {
    if (auto hook = shutdown_hook_) {
      lock.unlock();
      // After the answer has had its moment to leave.
      std::thread([hook] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        hook();
      }).detach();
    }
    return Reply::data({{"outcome", "stopping"}});
  }
  if (p == "file.path" || p == "program.path" || p == "team.cmafPath") {
    const Json& in = call.input;
    auto text = [&](const char* key) {
      return in.is_object() && in.contains(key) && in[key].is_string() ? in[key].get<std::string>()
                                                                       : std::string();
    };
    auto it = paths_.find(p + "\n" + text("fileId") + "\n" + text("name"));
    if (it != paths_.end()) return Reply::data({{"path", it->second}});
  }
  return Reply::error(404, "NOT_FOUND");
}

struct HttpsController::StreamFile {
  int fd = -1;
  uint64_t size = 0;
  ~StreamFile() {
    if (fd >= 0) ::close(fd);
  }
};

common::Status HttpsController::set_stream_file(std::string path, const std::filesystem::path& file) {
  auto f = std::make_shared<StreamFile>();
  f->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (f->fd < 0 || ::fstat(f->fd, &st) != 0)
    return common::fail(common::kind_from_errno(errno), file.string() + ": " + std::strerror(errno));
  f->size = static_cast<uint64_t>(st.st_size);
  std::lock_guard lock(mutex_);
  stream_files_[std::move(path)] = std::move(f);
  return {};
}

Reply HttpsController::answer_stream(const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  if (auto f = stream_faults_.find(request.path); f != stream_faults_.end()) return f->second;
  if (auto j = stream_json_.find(request.target); j != stream_json_.end())
    return Reply{200, j->second.dump()};
  const std::string* bytes = nullptr;
  std::shared_ptr<StreamFile> file;
  if (auto b = stream_bytes_.find(request.path); b != stream_bytes_.end())
    bytes = &b->second;
  else if (auto f = stream_files_.find(request.path); f != stream_files_.end())
    file = f->second;
  else
    return Reply::text(404, "no_such_item");
  const uint64_t size = bytes ? bytes->size() : file->size;
  // The answer of [start, end): the bytes, or the file's read as they go out.
  auto slice = [&](int status, uint64_t start, uint64_t end) {
    Reply r{status, {}, "application/octet-stream"};
    if (bytes) {
      r.body = bytes->substr(start, end - start);
      return r;
    }
    r.headers.emplace_back("Content-Length", std::to_string(end - start));
    r.pull = [file, at = start, end](std::span<char> out) mutable -> common::Result<std::size_t> {
      const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(out.size(), end - at));
      if (want == 0) return std::size_t{0};
      const ssize_t n = ::pread(file->fd, out.data(), want, static_cast<off_t>(at));
      if (n <= 0) return common::fail(common::ErrorKind::io, "the stream file ended early");
      at += static_cast<uint64_t>(n);
      return static_cast<std::size_t>(n);
    };
    return r;
  };
  uint64_t start = 0, end = size;
  if (auto s = query_value(request.query, "start")) {
    auto e = query_value(request.query, "end");
    auto sn = number(*s);
    auto en = e ? number(*e) : std::optional<uint64_t>(size);
    if (!sn || !en || *sn > *en || *en > size) return Reply::text(416, "bad range");
    start = *sn;
    end = *en;
  } else if (auto range = request.header("Range"); range && range->starts_with("bytes=")) {
    const std::string_view spec = range->substr(6);
    const auto dash = spec.find('-');
    auto sn = number(spec.substr(0, dash));
    auto ln = dash == std::string_view::npos || dash + 1 == spec.size() ? std::optional<uint64_t>(size - 1)
                                                                        : number(spec.substr(dash + 1));
    if (!sn || !ln || *sn >= size || *ln < *sn) {
      Reply r = Reply::text(416, "bad range");
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return r;
    }
    start = *sn;
    end = std::min<uint64_t>(*ln + 1, size);
    Reply r = slice(206, start, end);
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) +
                                                "/" + std::to_string(size));
    return r;
  }
  return slice(200, start, end);
}

}  // namespace rovuvirod::test_controller
