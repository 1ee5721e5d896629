#include "keychain.h"

#include <cerrno>
#include <cstring>

#include "json_text.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/common/windows_error.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/platform/folders.h"
#include "rovuvirod_connector.h"

namespace rovuvirod::connector {
namespace {

namespace fs = std::filesystem;
namespace file = platform::file;
using common::ErrorKind;

constexpr char kAppFolder[] = "com.rovuvirod.RovuvirodDesktop";
constexpr char kLockFile[] = "keychain.lock";
constexpr uint64_t kMaxItemBytes = 16 * 1024 * 1024;

// Windows error codes of the controller's contract.
constexpr int32_t kFileNotFound = 2, kPathNotFound = 3, kAccessDenied = 5, kNotEnoughMemory = 8,
                  kInvalidData = 13, kWriteProtect = 19, kInvalidParameter = 87, kWriteFault = 29,
                  kReadFault = 30, kFileExists = 80, kInvalidName = 123, kAlreadyExists = 183,
                  kFileTooLarge = 223, kNoUnicodeMapping = 1113, kInternalError = 1359;

KeychainError os_failure(int err) {
  char buf[256];
  return {windows_error_from_errno(err), strerror_r(err, buf, sizeof buf)};
}

// A failure of this system's own layers (data protection, folder creation).
KeychainError layer_failure(const common::Error& e) {
  switch (e.kind) {
    case ErrorKind::not_found:
      return {kFileNotFound, e.message};
    case ErrorKind::permission_denied:
      return {kAccessDenied, e.message};
    case ErrorKind::corrupt:
      return {kInvalidData, e.message};
    case ErrorKind::resource_exhausted:
      return {kNotEnoughMemory, e.message};
    default:
      return {kInternalError, e.message};
  }
}

bool is_missing(int32_t code) {
  return code == kFileNotFound || code == kPathNotFound;
}

char* status_answer(const char* status) {
  JsonText j;
  j.put_string("status", status);
  return j.finish();
}

char* error_answer(const KeychainError& e, std::string_view fallback) {
  std::string_view text = e.message;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  JsonText j;
  j.put_string("status", "error");
  j.put_int("osStatus", e.code);
  j.put_string("message", text.empty() ? fallback : text);
  return j.finish();
}

struct Paths {
  fs::path app, root, service, item;
};

// The held lock; closing the file releases it.
class Lock {
 public:
  explicit Lock(file::File held) : held_(std::move(held)) {}
  void release() { held_.reset(); }

 private:
  file::File held_;
};

struct Session {
  Paths paths;
  Lock lock;
};

// An owner-only folder; one that exists already (whatever its mode) is no failure.
int make_dir(const fs::path& path) {
  auto made = file::make_dir(path, file::FileAccess::owner_only);
  return made || made.error().code == EEXIST ? 0 : made.error().code;
}

// Resolves the paths and takes the lock, which is held until the session ends.
common::Expected<Session, KeychainError> open_session(const std::optional<fs::path>& app, const char* service,
                                                      const char* account) {
  if (!app) return std::unexpected(KeychainError{kPathNotFound, ""});
  if (!service || !account) return std::unexpected(KeychainError{kInvalidName, ""});
  std::string service_name = keychain_escape_name(service), account_name = keychain_escape_name(account);
  if (service_name.empty() || account_name.empty()) return std::unexpected(KeychainError{kInvalidName, ""});
  Paths p{*app, *app / "keychain", {}, {}};
  p.service = p.root / service_name;
  p.item = p.service / account_name;
  // The lock file sits in the application's folder, which may not exist yet
  // (nor may the data folder above it).
  if (auto made = platform::file::create_dirs(p.app, platform::file::FileAccess::shared); !made)
    return std::unexpected(layer_failure(made.error()));
  auto held = file::File::open(
      p.app / kLockFile, file::Open::read | file::Open::write | file::Open::create | file::Open::no_follow);
  if (!held) return std::unexpected(os_failure(held.error().code));
  if (auto locked = held->lock(file::LockKind::exclusive); !locked)
    return std::unexpected(os_failure(locked.error().code));
  return Session{std::move(p), Lock(std::move(*held))};
}

// The protected write: folders, blob, temporary sibling, rename into place.
std::optional<KeychainError> write_item(const Paths& p, const common::Result<platform::protect::Scope>& scope,
                                        std::string_view value, bool replace) {
  if (int err = make_dir(p.root)) return os_failure(err);  // an existing root keeps its mode
  if (int err = make_dir(p.service)) return os_failure(err);
  if (!scope) return layer_failure(scope.error());
  auto blob = platform::protect::protect(
      *scope, std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
  if (!blob) return layer_failure(blob.error());

  // Not write_file_atomic: the folder's flush below is a courtesy, and a
  // file system that refuses it still stores the item.
  auto temp = file::create_temp(p.service, p.item.filename().string(), file::FileAccess::owner_only);
  if (!temp) return os_failure(temp.error().code);
  std::optional<KeychainError> failure;
  auto failed = [&](const file::OsError& e) {
    if (!failure) failure = os_failure(e.code);
  };
  if (auto written = temp->file.write_full_at(0, *blob); !written)
    failed(written.error());
  else if (*written != blob->size())
    failure = KeychainError{kWriteFault, ""};
  if (!failure)
    if (auto synced = temp->file.sync(); !synced) failed(synced.error());
  if (auto closed = temp->file.close(); !closed) failed(closed.error());
  if (!failure) {
    // Where the file system cannot refuse an existing item in the rename, a
    // link refuses it too.
    auto renamed =
        replace ? file::rename_file(temp->path, p.item) : file::rename_no_replace(temp->path, p.item);
    if (!renamed) failed(renamed.error());
  }
  if (failure) {
    (void)file::remove_file(temp->path);
    return failure;
  }
  (void)file::sync_folder(p.service);  // write-through: the rename reaches the disk before the answer
  return std::nullopt;
}

// Reads the whole item; its size is capped.
common::Expected<std::vector<uint8_t>, KeychainError> read_item(const fs::path& item) {
  auto in = file::File::open(item, file::Open::read | file::Open::no_follow);
  if (!in) return std::unexpected(os_failure(in.error().code));
  auto info = in->info();
  if (!info) return std::unexpected(os_failure(info.error().code));
  if (info->size > kMaxItemBytes) return std::unexpected(KeychainError{kFileTooLarge, ""});
  std::vector<uint8_t> out(static_cast<size_t>(info->size));
  auto got = in->read_full_at(0, out);
  if (!got) return std::unexpected(os_failure(got.error().code));
  if (*got != out.size()) return std::unexpected(KeychainError{kReadFault, ""});
  return out;
}

bool device_name(std::string_view stem) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
  std::string s;
  for (char c : stem) s.push_back(upper(c));
  for (std::string_view reserved : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (s == reserved) return true;
  return s.size() == 4 && (s.starts_with("COM") || s.starts_with("LPT")) && s[3] >= '0' && s[3] <= '9';
}

}  // namespace

int32_t windows_error_from_errno(int err) {
  // Where the controller's codes part from the common map.
  static constexpr common::WindowsErrorException kKeychainCodes[] = {
      {EROFS, kWriteProtect},  // a read-only disk, not a refusal
      // These have always reached the controller as an internal error.
      {ETXTBSY, kInternalError},
      {EINVAL, kInternalError},
      {ENOTEMPTY, kInternalError},
  };
  return static_cast<int32_t>(common::windows_error_from_errno(err, kKeychainCodes, kInternalError));
}

std::string keychain_escape_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(3 * name.size());
  size_t stem = name.find('.');
  bool reserved = device_name(name.substr(0, stem));
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr("._@+-", c) != nullptr;
    if (c == '.' && (i == 0 || i + 1 == name.size())) plain = false;
    if (i == 0 && reserved) plain = false;
    if (plain && c != '\0') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Keychain Keychain::current() {
  auto data = platform::folders::local_app_data();
  std::optional<fs::path> app;
  if (data) app = *data / kAppFolder;
  return Keychain(std::move(app), platform::protect::current_scope());
}

char* Keychain::copy(const char* service, const char* account) const {
  auto session = open_session(app_folder_, service, account);
  if (!session) return error_answer(session.error(), "keychain path unavailable");
  auto blob = read_item(session->paths.item);
  if (!blob) {
    session->lock.release();
    if (is_missing(blob.error().code)) return status_answer("not_found");
    return error_answer(blob.error(), "keychain item unreadable");
  }
  common::Result<crypto::SecretBytes> plain =
      scope_ ? platform::protect::unprotect(*scope_, *blob) : std::unexpected(scope_.error());
  session->lock.release();
  if (!plain) return error_answer(layer_failure(plain.error()), "keychain item unreadable");
  std::string_view value(reinterpret_cast<const char*>(plain->data()), plain->size());
  if (!value.empty() && !common::is_valid_utf8(value))
    return error_answer({kNoUnicodeMapping, ""}, "stored value is not UTF-8");
  JsonText j;
  j.put_string("status", "ok");
  j.put_string("value", value);
  return j.finish();
}

char* Keychain::store(const char* service, const char* account, const char* value) const {
  if (!value) return error_answer({kInvalidParameter, ""}, "keychain item not stored");
  auto session = open_session(app_folder_, service, account);
  if (!session) return error_answer(session.error(), "keychain item not stored");
  auto failure = write_item(session->paths, scope_, value, false);
  session->lock.release();
  if (!failure) return status_answer("ok");
  if (failure->code == kFileExists || failure->code == kAlreadyExists) return status_answer("duplicate");
  return error_answer(*failure, "keychain item not stored");
}

char* Keychain::replace(const char* service, const char* account, const char* value) const {
  if (!value) return error_answer({kInvalidParameter, ""}, "keychain item not replaced");
  auto session = open_session(app_folder_, service, account);
  if (!session) return error_answer(session.error(), "keychain path unavailable");
  if (auto present = file::path_info(session->paths.item); !present) {
    KeychainError e = os_failure(present.error().code);
    session->lock.release();
    if (is_missing(e.code)) return status_answer("not_found");
    return error_answer(e, "keychain item unreadable");
  }
  auto failure = write_item(session->paths, scope_, value, true);
  session->lock.release();
  if (failure) return error_answer(*failure, "keychain item not replaced");
  return status_answer("ok");
}

char* Keychain::remove(const char* service, const char* account) const {
  auto session = open_session(app_folder_, service, account);
  if (!session) return error_answer(session.error(), "keychain path unavailable");
  // The service folder stays, even when it becomes empty.
  std::optional<KeychainError> failure;
  if (auto removed = file::remove_file(session->paths.item); !removed)
    failure = os_failure(removed.error().code);
  session->lock.release();
  if (!failure) return status_answer("ok");
  if (is_missing(failure->code)) return status_answer("not_found");
  return error_answer(*failure, "keychain item not deleted");
}

}  // namespace rovuvirod::connector

using rovuvirod::connector::Keychain;

extern "C" char* keychain_copy_item(const char* service, const char* account) {
  return Keychain::current().copy(service, account);
}

extern "C" char* keychain_store_item(const char* service, const char* account, const char* value) {
  return Keychain::current().store(service, account, value);
}

extern "C" char* keychain_replace_item(const char* service, const char* account, const char* value) {
  return Keychain::current().replace(service, account, value);
}

extern "C" char* keychain_delete_item(const char* service, const char* account) {
  return Keychain::current().remove(service, account);
}
