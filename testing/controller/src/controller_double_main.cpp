// rovuvirod-controller-double: stands in for rovuvirod-controller where the
// desktop starts it. It reads the environment the desktop gives the
// controller (PORT, ROVUVIROD_STREAM_PORT, TLS_CERT_PATH, TLS_KEY_PATH,
// ROVUVIROD_TRANSPORT_FILE for the secret, APP_VERSION) and serves both
// ports as HttpsController does, until controller.shutdown ends it.
//
// `--script FILE` (or the environment variable
// ROVUVIROD_CONTROLLER_DOUBLE_SCRIPT, which reaches it through the desktop,
// since the desktop starts its controller without arguments) makes each
// start follow one run of a JSON script; a counter file beside it says which
// start this is, and the last run repeats:
//   {"runs": [RUN, ...]}
//   RUN keys, all optional:
//     "stdout", "stderr"   lines written at start
//     "env_dump"           a file that receives the environment, one K=V a line, sorted
//     "grandchildren", "pids"
//                          that many processes left behind that sleep forever;
//                          this program's pid and theirs written to "pids"
//     "hang"               never serve; ignore SIGTERM; sleep forever
//     "ready"              the ready-state data (merged over the default)
//     "ready_after_ms"     answer phase "starting" until then
//     "exit": {"code", "after_ms"}    exit with the code after the time
//     "crash": {"after_ms"}           end by SIGSEGV after the time
//     "shutdown": "exit" | "ignore"   what controller.shutdown does (exit 0)
//     "procedures": {NAME: {"status", "body", "hang"}}  fixed answers
//     "stream": {"json": {TARGET: VALUE}, "files": {PATH: FILE}, "gone": [PATH]}
//                          what the stream port serves: JSON at a path and
//                          query, a file's bytes at a path; 404 at a path gone
//     "live": FILE         a file the test rewrites while this runs, as a
//                          second device changes the library: {"stream":
//                          STREAM, "events": N}; its stream is served over
//                          what was served before, and each time N grows
//                          "fileStreaming.events" (a stream of server-sent
//                          events kept open) sends a message
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "rovuvirod/testing/controller_https.h"

extern char** environ;

namespace {

using rovuvirod::test_controller::HttpsController;
using rovuvirod::test_controller::Json;
using rovuvirod::test_controller::ProcedureCall;
using rovuvirod::test_controller::Reply;
using namespace std::chrono;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// This start's run of the script, and the count of starts so far.
Json this_run(const std::string& script_path) {
  Json script = Json::parse(read_file(script_path), nullptr, false);
  if (!script.is_object() || !script.contains("runs") || !script["runs"].is_array() || script["runs"].empty())
    return Json::object();
  const std::string counter = script_path + ".count";
  std::size_t n = 0;
  std::istringstream(read_file(counter)) >> n;
  std::ofstream(counter, std::ios::trunc) << n + 1;
  const Json& runs = script["runs"];
  return runs[std::min(n, runs.size() - 1)];
}

[[noreturn]] void end(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(code);
}

void apply_stream(HttpsController& c, const Json& stream) {
  if (stream.contains("json"))
    for (auto& [target, value] : stream["json"].items()) c.set_stream_json(target, value);
  if (stream.contains("files"))
    for (auto& [path, file] : stream["files"].items())
      if (auto served = c.set_stream_file(path, file.get<std::string>()); !served)
        std::cerr << "rovuvirod-controller-double: " << served.error().message << "\n";
  if (stream.contains("gone"))
    for (const Json& path : stream["gone"])
      c.set_stream_fault(path.get<std::string>(), Reply::text(404, "not_found"));
}

// The live file, read again whenever it changes; the events stream tells of
// each new version.
void serve_live(HttpsController& c, std::string path) {
  static std::atomic<int64_t> events{0};
  // Applies the file when it changed; true when it could be read.
  auto apply = [&c, path](std::string& last) {
    std::string text = read_file(path);
    if (text == last) return;
    Json live = Json::parse(text, nullptr, false);
    if (!live.is_object()) return;  // being written: read again on the next turn
    last = text;
    if (live.contains("stream")) apply_stream(c, live["stream"]);
    events = live.value("events", int64_t{0});
  };
  std::string last;
  apply(last);
  std::thread([apply, last]() mutable {
    for (;;) {
      std::this_thread::sleep_for(milliseconds(100));
      apply(last);
    }
  }).detach();
  c.on("fileStreaming.events", [](const ProcedureCall&) {
    Reply reply;
    reply.content_type = "text/event-stream";
    auto told = std::make_shared<int64_t>(events.load());
    reply.pull = [told](std::span<char> out) -> rovuvirod::common::Result<std::size_t> {
      const auto until = steady_clock::now() + milliseconds(500);
      while (events.load() == *told && steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(20));
      std::string text = ": waiting\n\n";
      if (events.load() != *told) {
        *told = events.load();
        text = "data: {}\n\n";
      }
      const std::size_t n = std::min(out.size(), text.size());
      std::copy_n(text.data(), n, out.data());
      return n;
    };
    return reply;
  });
}

}  // namespace

int main(int argc, char** argv) {
  Json run = Json::object();
  std::string script = env("ROVUVIROD_CONTROLLER_DOUBLE_SCRIPT");
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--script") script = argv[i + 1];
  if (!script.empty()) run = this_run(script);

  for (const char* stream : {"stdout", "stderr"})
    if (run.contains(stream))
      for (const Json& line : run[stream])
        (stream[3] == 'o' ? std::cout : std::cerr) << line.get<std::string>() << "\n";
  std::cout.flush();
  std::cerr.flush();

  if (run.contains("env_dump")) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    std::sort(vars.begin(), vars.end());
    std::ofstream out(run["env_dump"].get<std::string>());
    for (const std::string& v : vars) out << v << "\n";
  }
  if (run.contains("grandchildren")) {
    std::ofstream pids(run.value("pids", std::string("/dev/null")), std::ios::app);
    pids << ::getpid() << "\n";
    for (int i = 0; i < run["grandchildren"].get<int>(); ++i) {
      const pid_t p = ::fork();
      if (p == 0) {
        for (;;) ::pause();
      }
      pids << p << "\n";
    }
  }
  if (run.value("hang", false)) {
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }

  const std::string transport = read_file(env("ROVUVIROD_TRANSPORT_FILE"));
  const Json transport_json = Json::parse(transport, nullptr, false);
  if (env("PORT").empty() || !transport_json.is_object()) {
    std::cerr << "rovuvirod-controller-double: PORT and ROVUVIROD_TRANSPORT_FILE are required\n";
    return 64;
  }
  rovuvirod::test_controller::ControllerOptions options;
  options.cert_pem = read_file(env("TLS_CERT_PATH"));
  options.key_pem = read_file(env("TLS_KEY_PATH"));
  options.secret = transport_json.value("secret", "");
  options.port = static_cast<uint16_t>(std::stoi(env("PORT")));
  options.stream_port = static_cast<uint16_t>(std::atoi(env("ROVUVIROD_STREAM_PORT").c_str()));
  if (!env("APP_VERSION").empty()) options.version = env("APP_VERSION");
  auto controller = HttpsController::start(options);
  if (!controller) {
    std::cerr << "rovuvirod-controller-double: " << controller.error().message << "\n";
    return 1;
  }
  HttpsController& c = **controller;

  Json ready = {
      {"version", options.version}, {"phase", "ready"}, {"bootId", "boot-" + std::to_string(::getpid())}};
  if (run.contains("ready")) ready.update(run["ready"]);
  const auto started = steady_clock::now();
  const milliseconds ready_after(run.value("ready_after_ms", 0));
  std::atomic<uint64_t> beat{0};
  c.on("controller.readyState", [=, &beat](const ProcedureCall&) {
    Json data = ready;
    if (steady_clock::now() - started < ready_after) data["phase"] = "starting";
    if (!data.contains("bootBeat")) data["bootBeat"] = ++beat;
    return Reply::data(data);
  });
  if (run.contains("procedures"))
    for (auto& [name, fixed] : run["procedures"].items()) {
      Reply reply{fixed.value("status", 200), fixed.value("body", std::string())};
      if (fixed.value("hang", false)) reply = Reply::hang();
      c.on(name, [reply](const ProcedureCall&) { return reply; });
    }
  if (run.contains("stream")) apply_stream(c, run["stream"]);
  if (run.contains("live")) serve_live(c, run["live"].get<std::string>());
  if (run.value("shutdown", std::string("exit")) == "exit") c.on_shutdown([] { end(0); });

  std::cout << "serving on 127.0.0.1:" << c.port() << " and " << c.stream_port() << std::endl;
  if (run.contains("exit")) {
    std::this_thread::sleep_for(milliseconds(run["exit"].value("after_ms", 0)));
    end(run["exit"].value("code", 0));
  }
  if (run.contains("crash")) {
    std::this_thread::sleep_for(milliseconds(run["crash"].value("after_ms", 0)));
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  for (;;) ::pause();
}
