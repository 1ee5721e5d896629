// Cloud-file placeholders: the layer in place of the Windows storage-provider
// sync-root registry, the Cloud Files API and the few Win32 file calls that a
// provider makes inside its sync roots.
//
// A sync root is a folder whose files are placeholders: each carries an
// identity of up to 4 KiB chosen by the provider, metadata, an in-sync state, a
// pin state and the ranges of its content that are on the disk. Reading a range
// that is not there raises the provider's FETCH_DATA callback and waits until
// the provider has transferred it; listing a folder that has not been
// populated raises FETCH_PLACEHOLDERS. Codes, flags, attribute bits and
// callback records keep the Windows values, so that callers written against
// the Windows API compare the same numbers.
//
// On Linux a connected sync root is a FUSE file system mounted at the root's
// folder: any program reads a placeholder and gets its bytes, fetched on
// demand. The folder itself holds the root's files: the mount serves the
// folder's own entries through a descriptor of it opened before the mount
// covers it. The per-entry state the folder cannot hold (identity, in-sync
// and pin states, the ranges on the disk) lives in SQLite, keyed by the
// entry's file id. The same engine also runs in the process without a mount
// (Frontend::in_process), where tests act as other programs through
// UserSession (cloudfiles_user.h); both pass one set of contract tests.
//
// Differences from Windows, and why:
// - The provider's own calls by path (find_first_file, move_file, ...) go to
//   the engine directly, not through the mount: a provider thread never waits
//   on its own file system. Its own process never hydrates implicitly and never
//   populates a folder implicitly, also through the mount.
// - Names compare case-insensitively within a root (simple Unicode upper-case
//   mapping, as NTFS does); outside the roots the file system's own rules hold.
//   Two names on the disk that differ only in case are one to the root: the
//   later one found takes a free name ("a (2).txt"), on the disk too.
// - A registered root that is not connected is a plain folder: the user's own
//   files and every placeholder whose bytes are all there are ordinary files
//   in it, with their modes and times. A placeholder whose bytes are not all
//   there is a sparse file of its full length without permission bits on the
//   disk, so that nothing reads other bytes in place of its own while the
//   provider is away (as a dehydrated placeholder fails to open then). What
//   is put into the folder, changed, moved or removed meanwhile is what the
//   root holds when it connects: new entries are the user's own, a
//   placeholder written to keeps what was written (not in sync), one moved
//   keeps what it is (it is known by its inode). A folder that holds anything
//   but folders and files of its own file system is not connected
//   (kErrorDirNotEmpty), and keeps it.
// - Unregistering a root removes the placeholders whose bytes are not all
//   there (they cannot be read without the provider) and the placeholder
//   folders left empty by that; everything else stays in the folder as it is.
// - A store written by the first version of this layer kept the files in the
//   store's own folder; it is moved into the root's folder once, when the
//   root is first loaded, keeping bytes, modes and times.
// - A file whose name goes (deleted, or renamed over) keeps its bytes for the
//   programs that hold it open, as on every Linux file system; one whose
//   bytes are not all there cannot fetch the rest any more.
// - A fetch whose bytes would not fit on the folder's file system fails the
//   read at once with ENOSPC, and a larger file's fetch stops short of a
//   reserve (a sixteenth of the file system, at most 64 MiB) that keeps small
//   files and the store working.
// - Hard links are not made inside a root (EPERM).
// - Entries have POSIX permission bits; the owner's write bit and the
//   read-only attribute follow each other.
// - An update that dehydrates a placeholder with local edits (not in sync) is
//   refused with kErrorCloudFileNotInSync, even when it also marks the file in
//   sync: a user's changes are never dropped silently.
// - A crashed provider leaves its mount behind; opening the layer, registering
//   at that folder and connecting that root detach it lazily.
//
// Threads: every call may be made from any thread. Callbacks run on the
// layer's own threads, several at a time; a callback may call back into the
// layer (execute, placeholder calls), but must not disconnect its own root.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/placeholder.h"

namespace rovuvirod::platform::cloudfiles {

// --- Codes -------------------------------------------------------------------

// A Windows HRESULT: 0 for success, negative for failure.
using HResult = int32_t;

constexpr HResult hresult_from_win32(uint32_t code) {
  return code == 0 ? 0 : static_cast<HResult>(0x80070000u | (code & 0xFFFFu));
}
constexpr bool failed(HResult hr) {
  return hr < 0;
}

inline constexpr HResult kOk = 0;
inline constexpr HResult kErrorFileNotFound = hresult_from_win32(2);
inline constexpr HResult kErrorPathNotFound = hresult_from_win32(3);
inline constexpr HResult kErrorAccessDenied = hresult_from_win32(5);
inline constexpr HResult kErrorInvalidHandle = hresult_from_win32(6);
inline constexpr HResult kErrorNotEnoughMemory = hresult_from_win32(8);
inline constexpr HResult kErrorSharingViolation = hresult_from_win32(32);
inline constexpr HResult kErrorFileExists = hresult_from_win32(80);
inline constexpr HResult kErrorInvalidParameter = hresult_from_win32(87);  // E_INVALIDARG
inline constexpr HResult kErrorDiskFull = hresult_from_win32(112);
inline constexpr HResult kErrorInvalidName = hresult_from_win32(123);
inline constexpr HResult kErrorDirNotEmpty = hresult_from_win32(145);
inline constexpr HResult kErrorAlreadyExists = hresult_from_win32(183);
inline constexpr HResult kErrorFilenameTooLong = hresult_from_win32(206);
inline constexpr HResult kErrorDirectory = hresult_from_win32(267);  // not a folder
inline constexpr HResult kErrorCloudFileProviderNotRunning = hresult_from_win32(362);
inline constexpr HResult kErrorCloudFileMetadataTooLarge = hresult_from_win32(364);
inline constexpr HResult kErrorNotACloudFile = hresult_from_win32(376);  // 0x80070178
inline constexpr HResult kErrorCloudFileNotInSync = hresult_from_win32(377);
inline constexpr HResult kErrorCloudFileAlreadyConnected = hresult_from_win32(378);
inline constexpr HResult kErrorCloudFileNotSupported = hresult_from_win32(379);
inline constexpr HResult kErrorCloudFileInvalidRequest = hresult_from_win32(380);
inline constexpr HResult kErrorCloudFileNotUnderSyncRoot = hresult_from_win32(390);
inline constexpr HResult kErrorCloudFileInUse = hresult_from_win32(391);
inline constexpr HResult kErrorCloudFilePinned = hresult_from_win32(392);
inline constexpr HResult kErrorCloudFileAccessDenied = hresult_from_win32(395);
inline constexpr HResult kErrorCloudFileRequestCanceled = hresult_from_win32(398);
inline constexpr HResult kErrorOplockHandleClosed = hresult_from_win32(803);
inline constexpr HResult kErrorIoDevice = hresult_from_win32(1117);
inline constexpr HResult kErrorNotFound = hresult_from_win32(1168);  // 0x80070490, element not found

// The message for a code, as log lines show it: the system's text where the
// code stands for an errno ("No such file or directory"), the share's own
// words where it is a code of the share's.
std::string hresult_text(HResult hr);
// The code of an errno value (ENOENT gives kErrorFileNotFound, ...).
HResult hresult_from_errno(int err);

// An NTSTATUS, as callbacks answer with it.
using NtStatus = int32_t;
inline constexpr NtStatus kStatusSuccess = 0;
inline constexpr NtStatus kStatusCloudFileNotSupported = static_cast<NtStatus>(0xC000CF0Au);
inline constexpr NtStatus kStatusCloudFileInvalidRequest = static_cast<NtStatus>(0xC000CF0Bu);
inline constexpr NtStatus kStatusCloudFileNetworkUnavailable = static_cast<NtStatus>(0xC000CF11u);
inline constexpr NtStatus kStatusCloudFileUnsuccessful = static_cast<NtStatus>(0xC000CF12u);
inline constexpr NtStatus kStatusCloudFileInUse = static_cast<NtStatus>(0xC000CF14u);
inline constexpr NtStatus kStatusCloudFileAccessDenied = static_cast<NtStatus>(0xC000CF18u);
inline constexpr NtStatus kStatusCloudFileRequestCanceled = static_cast<NtStatus>(0xC000CF1Bu);
inline constexpr NtStatus kStatusCloudFileProviderTerminated = static_cast<NtStatus>(0xC000CF1Du);
inline constexpr NtStatus kStatusCloudFileRequestTimeout = static_cast<NtStatus>(0xC000CF1Fu);

// The errno a program sees for a failed fetch answered with `status`.
int errno_from_status(NtStatus status);

// --- File attributes and reparse tags (FILE_ATTRIBUTE_*, IO_REPARSE_TAG_*) ----

inline constexpr uint32_t kAttributeReadonly = 0x1;
inline constexpr uint32_t kAttributeHidden = 0x2;
inline constexpr uint32_t kAttributeSystem = 0x4;
inline constexpr uint32_t kAttributeDirectory = 0x10;
inline constexpr uint32_t kAttributeArchive = 0x20;
inline constexpr uint32_t kAttributeNormal = 0x80;
inline constexpr uint32_t kAttributeSparseFile = 0x200;
inline constexpr uint32_t kAttributeReparsePoint = 0x400;
using placeholder::kAttributeOffline;  // 0x1000, the mark's bit
inline constexpr uint32_t kAttributeNotContentIndexed = 0x2000;
inline constexpr uint32_t kAttributeRecallOnOpen = 0x40000;
inline constexpr uint32_t kAttributePinned = 0x80000;
inline constexpr uint32_t kAttributeUnpinned = 0x100000;
using placeholder::kAttributeRecallOnDataAccess;  // 0x400000, the mark's bit

inline constexpr uint32_t kReparseTagCloud = 0x9000001Au;    // with any value in bits 12-15
inline constexpr uint32_t kReparseTagSymlink = 0xA000000Cu;  // a name surrogate
inline constexpr uint32_t kReparseTagNameSurrogate = 0x20000000u;

// Whether a reparse tag is the cloud tag or one of its numbered variants.
constexpr bool is_cloud_reparse_tag(uint32_t tag) {
  return (tag & ~0xF000u) == kReparseTagCloud;
}

// 100-nanosecond intervals since 1601-01-01 UTC.
using FileTime = int64_t;
inline constexpr FileTime kUnixEpochFileTime = 116444736000000000;

// --- Records ------------------------------------------------------------------

inline constexpr size_t kMaxFileIdentity = 4096;  // bytes of a placeholder identity
inline constexpr uint64_t kTransferAlignment = 4096;

struct FileBasicInfo {
  FileTime creation_time = 0;
  FileTime last_access_time = 0;
  FileTime last_write_time = 0;
  FileTime change_time = 0;
  uint32_t file_attributes = 0;
};

// CF_FS_METADATA.
struct FsMetadata {
  FileBasicInfo basic_info;
  int64_t file_size = 0;
};

// StorageProviderHydrationPolicy and StorageProviderPopulationPolicy.
enum class HydrationPolicy : uint8_t { partial = 0, progressive = 1, full = 2, always_full = 3 };
enum class PopulationPolicy : uint8_t { full = 1, always_full = 2 };

// A sync-root registration (StorageProviderSyncRootInfo): what Register keeps.
struct SyncRootInfo {
  std::string id;
  std::string display_name;
  std::string icon;
  std::string version;
  HydrationPolicy hydration_policy = HydrationPolicy::progressive;
  PopulationPolicy population_policy = PopulationPolicy::full;
  bool allow_pinning = false;
  std::vector<uint8_t> context;
  std::filesystem::path path;  // the root folder
};

enum class PinState : uint8_t { unspecified = 0, pinned = 1, unpinned = 2, excluded = 3, inherit = 4 };
enum class InSyncState : uint8_t { not_in_sync = 0, in_sync = 1 };

// CF_PLACEHOLDER_CREATE_FLAGS.
inline constexpr uint32_t kCreateFlagDisableOnDemandPopulation = 0x1;
inline constexpr uint32_t kCreateFlagMarkInSync = 0x2;
inline constexpr uint32_t kCreateFlagSupersede = 0x4;
inline constexpr uint32_t kCreateFlagAlwaysFull = 0x8;

// CF_PLACEHOLDER_CREATE_INFO; `result` is set by the call.
struct PlaceholderCreateInfo {
  std::string relative_file_name;  // one name, no separators
  FsMetadata fs_metadata;
  std::vector<uint8_t> file_identity;
  uint32_t flags = 0;
  HResult result = kOk;
};

// CF_PLACEHOLDER_STANDARD_INFO.
struct PlaceholderStandardInfo {
  int64_t on_disk_data_size = 0;
  int64_t validated_data_size = 0;
  int64_t modified_data_size = 0;
  int64_t properties_size = 0;
  PinState pin_state = PinState::unspecified;
  InSyncState in_sync_state = InSyncState::not_in_sync;
  int64_t file_id = 0;
  int64_t sync_root_file_id = 0;
  std::vector<uint8_t> file_identity;
};

// CF_OPEN_FILE_FLAGS.
inline constexpr uint32_t kOpenFlagNone = 0x0;
inline constexpr uint32_t kOpenFlagExclusive = 0x1;
inline constexpr uint32_t kOpenFlagWriteAccess = 0x2;
inline constexpr uint32_t kOpenFlagDeleteAccess = 0x4;

// CF_UPDATE_FLAGS.
inline constexpr uint32_t kUpdateFlagVerifyInSync = 0x1;
inline constexpr uint32_t kUpdateFlagMarkInSync = 0x2;
inline constexpr uint32_t kUpdateFlagDehydrate = 0x4;
inline constexpr uint32_t kUpdateFlagEnableOnDemandPopulation = 0x8;
inline constexpr uint32_t kUpdateFlagDisableOnDemandPopulation = 0x10;
inline constexpr uint32_t kUpdateFlagClearInSync = 0x80;

// CF_CONNECT_FLAGS.
inline constexpr uint32_t kConnectFlagRequireProcessInfo = 0x2;
inline constexpr uint32_t kConnectFlagRequireFullFilePath = 0x4;
inline constexpr uint32_t kConnectFlagBlockSelfImplicitHydration = 0x8;

// Fetch-data and cancel flags of the callback parameters.
inline constexpr uint32_t kFetchDataFlagRecovery = 0x1;
inline constexpr uint32_t kFetchDataFlagExplicitHydration = 0x2;
inline constexpr uint32_t kCancelFlagIoTimeout = 0x1;
inline constexpr uint32_t kCancelFlagIoAborted = 0x2;
// Dehydration reasons (CF_CALLBACK_DEHYDRATION_REASON).
inline constexpr uint32_t kDehydrationReasonNone = 0;
inline constexpr uint32_t kDehydrationReasonUserManual = 1;

// CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAGS.
inline constexpr uint32_t kTransferPlaceholdersFlagStopOnError = 0x1;
inline constexpr uint32_t kTransferPlaceholdersFlagDisableOnDemandPopulation = 0x2;

struct ConnectionKey {
  int64_t value = 0;
  friend bool operator==(const ConnectionKey&, const ConnectionKey&) = default;
};
using TransferKey = int64_t;

enum class CallbackType : uint32_t {
  fetch_data = 0,
  validate_data = 1,
  cancel_fetch_data = 2,
  fetch_placeholders = 3,
  cancel_fetch_placeholders = 4,
  notify_file_open_completion = 5,
  notify_file_close_completion = 6,
  notify_dehydrate = 7,
  notify_dehydrate_completion = 8,
  notify_delete = 9,
  notify_delete_completion = 10,
  notify_rename = 11,
  notify_rename_completion = 12,
  none = 0xFFFFFFFFu,
};

struct ProcessInfo {
  uint32_t process_id = 0;
  std::string image_path;
};

// CF_CALLBACK_INFO. The spans stay valid while the callback runs.
struct CallbackInfo {
  ConnectionKey connection_key;
  std::string volume_dos_name;  // empty here: normalized_path is the whole path
  std::string normalized_path;  // with kConnectFlagRequireFullFilePath, else relative to the root
  TransferKey transfer_key = 0;
  int64_t sync_root_file_id = 0;
  int64_t file_id = 0;
  int64_t file_size = 0;
  std::span<const uint8_t> file_identity;
  const ProcessInfo* process_info = nullptr;  // with kConnectFlagRequireProcessInfo
  int64_t request_key = 0;
};

// CF_CALLBACK_PARAMETERS: the member of the callback's type is filled.
struct CallbackParameters {
  struct FetchData {
    uint32_t flags = 0;
    int64_t required_file_offset = 0;
    int64_t required_length = 0;
    int64_t optional_file_offset = 0;
    int64_t optional_length = 0;
  } fetch_data;
  struct Cancel {
    uint32_t flags = 0;
    int64_t file_offset = 0;
    int64_t length = 0;
  } cancel;
  struct FetchPlaceholders {
    uint32_t flags = 0;
  } fetch_placeholders;
  struct Dehydrate {
    uint32_t flags = 0;
    uint32_t reason = kDehydrationReasonNone;
  } dehydrate;
  struct Delete {
    uint32_t flags = 0;
  } delete_;
  struct Rename {
    uint32_t flags = 0;
    std::string target_path;
  } rename;
};

using Callback = std::function<void(const CallbackInfo&, const CallbackParameters&)>;

struct CallbackRegistration {
  CallbackType type = CallbackType::none;
  Callback callback;
};
// The entries up to the first of type none.
using CallbackTable = std::vector<CallbackRegistration>;

// CF_OPERATION_TYPE and its parameters.
enum class OperationType : uint32_t {
  transfer_data = 0,
  ack_data = 2,
  transfer_placeholders = 4,
  ack_dehydrate = 5,
  ack_delete = 6,
  ack_rename = 7,
};

struct OperationInfo {
  OperationType type = OperationType::transfer_data;
  ConnectionKey connection_key;
  TransferKey transfer_key = 0;
};

struct TransferDataParams {
  uint32_t flags = 0;
  NtStatus completion_status = kStatusSuccess;
  std::span<const uint8_t> buffer;  // length bytes when the status is success
  int64_t offset = 0;
  int64_t length = 0;
};
struct AckDataParams {
  uint32_t flags = 0;
  NtStatus completion_status = kStatusSuccess;
  int64_t offset = 0;
  int64_t length = 0;
};
// Each entry's own failure is in its result; the transfer answers a failure
// only when kTransferPlaceholdersFlagStopOnError stopped it at one.
struct TransferPlaceholdersParams {
  uint32_t flags = 0;
  NtStatus completion_status = kStatusSuccess;
  int64_t placeholder_total_count = 0;
  std::span<PlaceholderCreateInfo> placeholders;  // each entry's result is set
  uint32_t entries_processed = 0;                 // set by the call
};
struct AckDehydrateParams {
  uint32_t flags = 0;
  NtStatus completion_status = kStatusSuccess;
  std::span<const uint8_t> file_identity;
};
struct AckDeleteParams {
  uint32_t flags = 0;
  NtStatus completion_status = kStatusSuccess;
};
struct AckRenameParams {
  uint32_t flags = 0;
  NtStatus completion_status = kStatusSuccess;
};
using OperationParameters = std::variant<TransferDataParams, AckDataParams, TransferPlaceholdersParams,
                                         AckDehydrateParams, AckDeleteParams, AckRenameParams>;

struct FileRange {
  int64_t offset = 0;
  int64_t length = 0;
};

// What FindFirstFileW reports of one entry.
struct FindData {
  std::string name;
  uint32_t attributes = 0;
  uint32_t reparse_tag = 0;  // when attributes has kAttributeReparsePoint
  uint64_t file_size = 0;
  FileTime creation_time = 0;
  FileTime last_write_time = 0;
  int64_t file_id = 0;
};

template <class T>
using Expected = std::expected<T, HResult>;

class Engine;

// A protected handle from open_file_with_oplock (CfOpenFileWithOplock), closed
// when destroyed (CfCloseHandle). Move-only. An exclusive handle's oplock
// breaks when another program opens the file; calls on it then fail with
// kErrorOplockHandleClosed.
class ProtectedHandle {
 public:
  ProtectedHandle() = default;
  ProtectedHandle(ProtectedHandle&& other) noexcept;
  ProtectedHandle& operator=(ProtectedHandle&& other) noexcept;
  ProtectedHandle(const ProtectedHandle&) = delete;
  ProtectedHandle& operator=(const ProtectedHandle&) = delete;
  ~ProtectedHandle();

  bool valid() const { return id_ != 0; }
  void close();

 private:
  friend class Platform;
  ProtectedHandle(std::shared_ptr<Engine> engine, uint64_t id) : engine_(std::move(engine)), id_(id) {}
  std::shared_ptr<Engine> engine_;
  uint64_t id_ = 0;
};

enum class Frontend : uint8_t {
  mount,       // a FUSE file system at each connected root
  in_process,  // no mount; programs are simulated through UserSession
};

struct PlatformOptions {
  // Where registrations and the stores of the roots are kept.
  std::filesystem::path state_dir;
  Frontend frontend = Frontend::mount;
  // How long a read or a listing waits for the provider without progress.
  std::chrono::milliseconds request_timeout{60000};
  // How often hydrated ranges are made durable.
  std::chrono::milliseconds flush_interval{250};
};

// The default state folder of this user (under the local application data
// folder).
common::Result<std::filesystem::path> default_state_dir();

// The user's security identifier as Windows would print it: on Linux the
// SID that maps the uid ("S-1-22-1-<uid>").
std::string current_user_sid();

// Whether FUSE mounts can be made here (/dev/fuse opens read-write).
bool fuse_available();

// One instance of the layer: the registry of sync roots and their engines.
// Owned by shared_ptr; connected roots stay mounted until disconnected or
// until the last reference goes, which unmounts them.
class Platform {
 public:
  static common::Result<std::shared_ptr<Platform>> open(PlatformOptions options);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  const PlatformOptions& options() const;

  // --- StorageProviderSyncRootManager.
  bool is_supported() const;
  // Registers, or replaces the registration with the same id. The display
  // name, icon, version and path must not be empty (kErrorInvalidParameter);
  // the path must be a folder and may not lie inside or around another root.
  HResult register_sync_root(const SyncRootInfo& info);
  // kErrorNotFound when the id is not registered.
  HResult unregister_sync_root(std::string_view id);
  Expected<SyncRootInfo> sync_root_info(std::string_view id) const;
  Expected<std::vector<SyncRootInfo>> current_sync_roots() const;

  // --- Cloud Files API.
  Expected<ConnectionKey> connect_sync_root(const std::filesystem::path& root, CallbackTable callbacks,
                                            uint32_t connect_flags);
  HResult disconnect_sync_root(ConnectionKey key);
  HResult execute(const OperationInfo& info, OperationParameters& parameters);

  HResult create_placeholders(const std::filesystem::path& base_directory,
                              std::span<PlaceholderCreateInfo> infos, uint32_t* entries_processed = nullptr);
  Expected<ProtectedHandle> open_file_with_oplock(const std::filesystem::path& path, uint32_t open_flags);
  HResult update_placeholder(const ProtectedHandle& handle, const FsMetadata* metadata,
                             std::optional<std::span<const uint8_t>> identity,
                             std::span<const FileRange> dehydrate_ranges, uint32_t update_flags);
  Expected<PlaceholderStandardInfo> placeholder_info(const ProtectedHandle& handle) const;
  // Opens without recall (FILE_READ_ATTRIBUTES), reads the standard
  // information and closes: kErrorNotACloudFile for a file that is not one.
  Expected<PlaceholderStandardInfo> placeholder_info(const std::filesystem::path& path) const;
  // Fetches what is missing of [offset, offset + length) (length -1: to the
  // end) as an explicit hydration and waits for it.
  HResult hydrate_placeholder(const ProtectedHandle& handle, int64_t offset, int64_t length);
  HResult set_pin_state(const ProtectedHandle& handle, PinState state);
  // CfRevertPlaceholder: the placeholder becomes a plain file where it is,
  // with its bytes, mode and times; one whose bytes are not all there is
  // refused (kErrorCloudFileNotInSync).
  HResult revert_placeholder(const ProtectedHandle& handle);
  HResult set_in_sync_state(const ProtectedHandle& handle, InSyncState state);

  // --- Win32 file calls. Inside a sync root they act on the engine as the
  // provider's own process; elsewhere on the file system itself.
  Expected<FindData> find_first_file(const std::filesystem::path& path) const;
  Expected<std::vector<FindData>> list_directory(const std::filesystem::path& path) const;
  Expected<uint32_t> file_attributes(const std::filesystem::path& path) const;
  HResult set_file_attributes(const std::filesystem::path& path, uint32_t attributes);
  // MoveFileExW without flags: an existing target is never replaced.
  HResult move_file(const std::filesystem::path& from, const std::filesystem::path& to);
  HResult delete_file(const std::filesystem::path& path);
  HResult remove_directory(const std::filesystem::path& path);
  HResult create_directory(const std::filesystem::path& path);

  // Paths whose attributes change inside the root at `root` (pins set by a
  // program, hydration finished or dropped, attributes written), in batches,
  // on one of the layer's threads, until the returned watch is destroyed.
  class Watch;
  Expected<std::unique_ptr<Watch>> watch_attributes(
      const std::filesystem::path& root, std::function<void(std::vector<std::filesystem::path>)> changed);

  // The engine, for UserSession and the mount.
  const std::shared_ptr<Engine>& engine() const { return engine_; }

 private:
  explicit Platform(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<Engine> engine_;
};

class Platform::Watch {
 public:
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  friend class Platform;
  Watch(std::shared_ptr<Engine> engine, uint64_t id) : engine_(std::move(engine)), id_(id) {}
  std::shared_ptr<Engine> engine_;
  uint64_t id_;
};

}  // namespace rovuvirod::platform::cloudfiles
