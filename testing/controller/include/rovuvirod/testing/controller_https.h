// The controller's HTTPS side, for tests of the desktop: its procedure port
// ("/trpc/<procedure>", tRPC envelopes) and its stream port ("/stream/..."),
// both on 127.0.0.1 with the desktop's certificate, both refusing (401) a
// request without the transport secret.
//
// Every procedure the desktop's supervisor, identity push and media
// resolution call has a built-in answer that a test can replace:
//   controller.readyState  the ready-state data (set_ready_state)
//   control.presence       {"accepted": true}
//   controller.shutdown    {"outcome": "stopping"}, then the shutdown hook
//   identity.sync          {"applied": true}
//   statusReport           {"status": {"pausedByUser": false}}
//   file.path, program.path, team.cmafPath
//                          {"path": ...} from set_path, else NOT_FOUND (404)
// Any other procedure is NOT_FOUND. A handler given with on() answers in
// place of the built-in one, with any status, body, delay or fault.
//
// The stream port serves what the test puts there: JSON at a path and query
// (items, listings, change pages), and bytes (or a file's) at a path, read
// whole (200), by
// the queries start and end (end exclusive, 200) or by a Range header "bytes=
// a-b" or "bytes=a-" (206 with Content-Range; 416 past the end). A fault can
// be set for any stream path.
//
// Every request to either port is recorded. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rovuvirod/common/error.h"
#include "rovuvirod/testing/https_server.h"

namespace rovuvirod::test_controller {

using Json = nlohmann::json;

// One call of a procedure: its input is the GET query's "input" (decoded
// JSON) or the POST body.
struct ProcedureCall {
  std::string method{};
  std::string procedure{};
  Json input{};  // null when there is none
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> header(std::string_view name) const;
};

// How one call is answered.
struct Reply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the answer
  HttpResponse::Fault fault = HttpResponse::Fault::none;
  std::optional<std::size_t> cut_after{};                      // die after this many body bytes
  std::vector<std::pair<std::string, std::string>> headers{};  // after Content-Type
  // Set: the body is pulled from here (headers then carry Content-Length).
  std::function<common::Result<std::size_t>(std::span<char>)> pull{};

  // {"result": {"data": data}} with status 200.
  static Reply data(const Json& data);
  // A tRPC error: {"error": {"message", "code": -32000, "data": {"code", "httpStatus", ...extra}}}.
  static Reply error(int status, std::string code, Json extra_data = Json::object());
  static Reply text(int status, std::string body);
  static Reply hang();
  static Reply garbage(std::string bytes);  // raw bytes, then close
};

struct Recorded {
  bool stream_port = false;
  std::string method{};
  std::string target{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

struct ControllerOptions {
  std::string cert_pem{};
  std::string key_pem{};
  std::string secret{};
  uint16_t port = 0;         // 0: a free one
  uint16_t stream_port = 0;  // 0: a free one
  std::string version = "26.12.5-test";
  std::size_t threads = 4;
};

class HttpsController {
 public:
  static common::Result<std::unique_ptr<HttpsController>> start(ControllerOptions options);
  ~HttpsController();

  uint16_t port() const;
  uint16_t stream_port() const;

  // Procedures.
  using Handler = std::function<Reply(const ProcedureCall&)>;
  void on(std::string procedure, Handler handler);
  void set_ready_state(Json data);
  void set_path(std::string procedure, std::string file_id, std::string name, std::string path);
  // Called (once per call) after controller.shutdown was answered.
  void on_shutdown(std::function<void()> hook);

  // The stream port.
  void set_stream_json(std::string target, Json value);  // exact path and query
  void set_stream_bytes(std::string path, std::string bytes);
  // The bytes at a path are a file's, read as they are asked for (for sizes
  // that should not be held in memory).
  common::Status set_stream_file(std::string path, const std::filesystem::path& file);
  void set_stream_fault(std::string path, Reply reply);

  // What came in.
  std::vector<Recorded> requests() const;
  // What came in since the last take, forgotten here (long runs).
  std::vector<Recorded> take_requests();
  std::vector<ProcedureCall> calls(std::string_view procedure) const;
  std::size_t count(std::string_view procedure) const;

 private:
  HttpsController() = default;
  void handle(bool stream_port, HttpRequest request, HttpRespond respond);
  Reply answer_procedure(const ProcedureCall& call);
  Reply answer_stream(const HttpRequest& request);

  ControllerOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler, std::less<>> handlers_{};
  Json ready_state_{};
  std::map<std::string, std::string> paths_;  // "procedure\nfileId\nname" -> path
  std::function<void()> shutdown_hook_{};
  std::map<std::string, Json, std::less<>> stream_json_{};
  std::map<std::string, std::string, std::less<>> stream_bytes_{};
  struct StreamFile;
  std::map<std::string, std::shared_ptr<StreamFile>, std::less<>> stream_files_{};
  std::map<std::string, Reply, std::less<>> stream_faults_{};
  std::vector<Recorded> requests_{};
  std::vector<ProcedureCall> calls_{};
  uint64_t beats_ = 0;
  std::unique_ptr<HttpsServer> control_{};
  std::unique_ptr<HttpsServer> stream_{};
};

}  // namespace rovuvirod::test_controller
