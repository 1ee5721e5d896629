// A provider process for the mount tests: serves one root from a loopback
// source until its standard input ends (or it is killed).
//
//   cloudfiles_test_provider STATE_DIR ROOT SOURCE_PORT NAME:SIZE...
//
// Places each NAME as a file of SIZE bytes (source item NAME) when the root
// does not hold it yet, then prints "ready" followed by " NAME=BYTES" for each,
// BYTES being what of it is on the disk already.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "rovuvirod/platform/cloudfiles.h"
#include "rovuvirod/platform/cloudfiles_testing.h"

namespace cf = rovuvirod::platform::cloudfiles;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "cloudfiles_test_provider: usage: STATE_DIR ROOT SOURCE_PORT NAME:SIZE...\n");
    return 64;
  }
  cf::PlatformOptions options;
  options.state_dir = argv[1];
  options.frontend = cf::Frontend::mount;
  auto platform = cf::Platform::open(options);
  if (!platform) {
    std::fprintf(stderr, "cloudfiles_test_provider: %s\n", platform.error().message.c_str());
    return 1;
  }
  std::filesystem::path root = argv[2];
  cf::testing::TestProvider provider(*platform, root, static_cast<uint16_t>(std::stoi(argv[3])));
  if (cf::HResult hr = provider.start(); cf::failed(hr)) {
    std::fprintf(stderr, "cloudfiles_test_provider: connect: %s\n", cf::hresult_text(hr).c_str());
    return 1;
  }
  std::string line = "ready";
  for (int i = 4; i < argc; ++i) {
    std::string spec = argv[i];
    auto colon = spec.rfind(':');
    std::string name = spec.substr(0, colon);
    uint64_t size = std::stoull(spec.substr(colon + 1));
    if (!(*platform)->find_first_file(root / name)) {
      std::vector<cf::PlaceholderCreateInfo> infos{cf::testing::TestProvider::file(name, name, size)};
      (void)(*platform)->create_placeholders(root, infos);  // a failure shows as -1 below
    }
    auto info = (*platform)->placeholder_info(root / name);
    line += " " + name + "=" + std::to_string(info ? info->on_disk_data_size : -1);
  }
  std::cout << line << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  provider.stop();
  return 0;
}
