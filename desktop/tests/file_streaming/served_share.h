// A share served against the controller double: the stream port's feed head
// and root listing of flat files, and the setting of a share whose folders
// lie where the caller says (their bytes are the caller's to serve).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file_streaming/live/live.h"
#include "file_streaming/stream_client.h"
#include "rovuvirod/testing/controller_https.h"

namespace rovuvirod::desktop::testing {

// Files {id, size} in the share's top folder, named "<id>.mov", each the
// flat source "/stream/flat/<id>/1".
inline void list_root_files(test_controller::HttpsController& c,
                            const std::vector<std::pair<std::string, uint64_t>>& files) {
  using Json = test_controller::Json;
  c.set_stream_json("/stream/changes?head=1", {{"anchor", "h0"},
                                               {"updated", Json::array()},
                                               {"deletedIds", Json::array()},
                                               {"moreComing", false},
                                               {"anchorExpired", false}});
  Json items = Json::array();
  for (const auto& [id, size] : files)
    items.push_back({{"id", id},
                     {"parentId", "root"},
                     {"kind", "flat"},
                     {"name", id + ".mov"},
                     {"contentVersion", "1"},
                     {"metadataVersion", "m"},
                     {"flat", {{"version", "1"}, {"sizeBytes", size}}}});
  c.set_stream_json("/stream/children/root?cursor=&limit=1000", {{"items", items}, {"nextCursor", nullptr}});
}

// The share's setting: the program's hooks over this transport, the state
// below `app_data`, the share folders below `home`.
inline file_streaming::live::LiveSetting share_setting(
    std::shared_ptr<platform::cloudfiles::Platform> platform, std::shared_ptr<ipc::TransportCell> cell,
    std::filesystem::path app_data, std::filesystem::path home) {
  file_streaming::live::LiveSetting setting;
  setting.platform = std::move(platform);
  setting.hooks = file_streaming::live_hooks(std::move(cell));
  setting.app_data_dir = [app_data]() -> common::Result<std::filesystem::path> { return app_data; };
  setting.user_folder = [home]() -> common::Result<std::filesystem::path> { return home; };
  setting.icon = "/opt/rovuvirod/rovuvirod-desktop,0";
  setting.version = "1.0.0-test";
  return setting;
}

}  // namespace rovuvirod::desktop::testing
