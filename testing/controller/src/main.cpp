// rovuvirod-test-controller: starts the blob service, answers its hello and
// then sends each line of standard input as a request "METHOD PARAMS-JSON",
// printing every answer and event as one JSON line. Ends at the end of its
// input, closing the control connection, and exits with the service's code.
#include <iostream>
#include <string>

#include "rovuvirod/testing/controller.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: rovuvirod-test-controller PATH-TO-rovuvirod-blobs [K=V ...]\n";
    return 64;
  }
  rovuvirod::test_controller::Controller c;
  std::vector<std::string> env(argv + 2, argv + argc);
  if (auto r = c.spawn(argv[1], env); !r) {
    std::cerr << r.error().message << "\n";
    return 1;
  }
  if (auto r = c.accept(); !r) {
    std::cerr << r.error().message << "\n" << c.stderr_text();
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto sp = line.find(' ');
    std::string method = line.substr(0, sp);
    auto params = sp == std::string::npos
                      ? rovuvirod::test_controller::Json::object()
                      : rovuvirod::test_controller::Json::parse(line.substr(sp + 1), nullptr, false);
    auto answer = c.call(method, params);
    std::cout << (answer ? answer->dump() : "{\"error\":\"" + answer.error().message + "\"}") << "\n";
    for (const auto& e : c.events()) std::cout << e.dump() << "\n";
  }
  c.close();
  auto exit = c.wait_exit();
  std::cerr << c.stderr_text();
  return exit ? exit->code : 1;
}
