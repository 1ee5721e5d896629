// A stand-in for the controller's side of the blob service's control
// connection. It listens on 127.0.0.1, starts the service with an
// environment of the test's choosing, answers the service's hello (or
// breaks it on purpose), sends requests and waits for their answers,
// records events, and answers the service's own requests from scripted
// handlers. Blocking, thread-safe; one service connection at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "rovuvirod/common/error.h"

namespace rovuvirod::test_controller {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// How the hello is answered.
struct HelloScript {
  enum class Fault : uint8_t {
    none,
    wrong_secret,    // proofs made with another secret
    bad_proof_text,  // a proof that is no base64url
    refuse,          // an error answer {"class":"denied","detail":"no"}
    oversized,       // an answer line of 5000 bytes
    silence,         // never answer
    close,           // close the connection instead of answering
    event_first,     // an event line before the answer
  };
  Fault fault = Fault::none;
  std::string controller_nonce = "controller-nonce";
};

struct Exit {
  int code = -1;  // -1 when a signal ended it
  int signal = 0;
  double cpu_seconds = 0;  // user and system time of the whole run
};

struct ControllerOptions {
  std::string secret = "test-secret";
  // Listen on this unix socket (and hand the service its path) instead of a
  // loopback TCP port.
  std::string unix_socket;
};

class Controller {
 public:
  explicit Controller(ControllerOptions options = {});
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  uint16_t port() const { return port_; }
  const std::string& secret() const { return secret_; }

  // Starts `program` with the environment cleared of ROVUVIROD_BLOBS_*
  // variables, then ROVUVIROD_BLOBS_CONTROL_PORT (or _SOCKET) and _SECRET of
  // this controller, then `env` ("K=V", later ones win; "K" alone unsets K).
  // Standard error goes to a file that stderr_text() reads.
  common::Status spawn(const std::string& program, const std::vector<std::string>& env,
                       const std::vector<std::string>& prefix = {});
  pid_t pid() const { return pid_; }

  // Accepts the service's connection and runs the hello as scripted. Fails
  // when no connection comes within `timeout` or the service's attest does
  // not verify (then `attest_failed()` is set).
  common::Status accept(HelloScript script = {}, std::chrono::milliseconds timeout = 10s);
  bool attest_verified() const { return attest_verified_; }

  // Sends a request with a fresh id ("c-N") and waits for its answer frame.
  common::Result<Json> call(const std::string& method, Json params, std::chrono::milliseconds timeout = 30s);
  // Sends a request without waiting; the id to wait on with wait_answer.
  std::string send_request(const std::string& method, Json params);
  common::Result<Json> wait_answer(const std::string& id, std::chrono::milliseconds timeout = 30s);
  bool has_answer(const std::string& id);
  // Writes raw bytes on the connection.
  common::Status send_raw(const std::string& bytes);

  // Events seen so far, and a wait for one that `match` takes.
  std::vector<Json> events();
  std::optional<Json> wait_event(const std::function<bool(const Json&)>& match,
                                 std::chrono::milliseconds timeout = 30s);
  // Answers the service's requests of `method` with what `handler` returns
  // (a full answer object: {"result": ...} or {"error": {...}}).
  void on_request(const std::string& method, std::function<Json(const Json& params)> handler);
  // Order in which answers arrived, by id.
  std::vector<std::string> answer_order();

  // Closes the control connection (the service then shuts down).
  void close();
  // Waits for the service to exit, waking the moment it does; none when it
  // did not within `timeout` (it is then killed).
  std::optional<Exit> wait_exit(std::chrono::milliseconds timeout = 30s);
  void kill(int signal);
  std::string stderr_text() const;

 private:
  void read_loop();
  common::Status write_line(const std::string& line);

  std::string secret_;
  std::string unix_socket_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  int conn_fd_ = -1;
  pid_t pid_ = -1;
  std::string stderr_path_;
  std::optional<Exit> exit_;
  bool attest_verified_ = false;
  std::thread reader_;
  std::mutex write_mu_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Json> answers_;
  std::vector<std::string> answer_order_;
  std::vector<Json> events_;
  std::map<std::string, std::function<Json(const Json&)>> handlers_;
  uint64_t next_id_ = 1;
  bool closed_ = false;
  std::string pending_;  // bytes read past the hello
};

}  // namespace rovuvirod::test_controller
