// The store's command set as it travels over the request channel: one
// request record with its reply sender and, for three commands, the input
// stream the requester keeps feeding.
#pragma once

#include <variant>

#include "file_io.h"
#include "rovuvirod/blobstore/store.h"
#include "rovuvirod/common/async/channel.h"

namespace rovuvirod::blobstore {

// Carries one Result for the whole command and is then spent.
template <class T>
using Reply = common::async::OneshotSender<Result<T>>;
// Carries a sequence of values. T is sent bare, so a command whose items can fail needs an item
// type that can express it, as List does with Result<Hash>.
template <class T>
using Items = common::async::Sender<T>;

namespace cmd {
struct List {
  ListRequest req;
  Items<Result<Hash>> tx;
};
struct Batch {
  BatchRequest req;
  Reply<Scope> tx;
  // The requester's side of the batch, read after the scope has gone out through tx or alongside
  // it.
  common::async::Receiver<BatchUpdate> updates;
};
struct DeleteBlobs {
  BlobDeleteRequest req;
  Reply<void> tx;
};
struct ImportBao {
  ImportBaoRequest req;
  Reply<void> tx;
  common::async::Receiver<BaoChunkItem> items;
};
struct ExportBao {
  ExportBaoRequest req;
  Items<EncodedItem> tx;
};
struct ExportRanges {
  ExportRangesRequest req;
  Items<RangeDataItem> tx;
};
struct Observe {
  ObserveRequest req;
  Items<Bitfield> tx;
};
struct BlobStatus {
  BlobStatusRequest req;
  // Qualified because inside this struct the plain name BlobStatus means the command itself.
  Reply<blobstore::BlobStatus> tx;
};
struct ImportBytes {
  // The request record shares the command's name, hence the qualification here too.
  blobstore::ImportBytes req;
  Items<ImportProgress> tx;
};
struct ImportByteStream {
  ImportByteStreamRequest req;
  Items<ImportProgress> tx;
  common::async::Receiver<ImportStreamUpdate> updates;
};
struct ImportPath {
  ImportPathRequest req;
  Items<ImportProgress> tx;
};
struct ExportPath {
  ExportPathRequest req;
  Items<ExportPathProgress> tx;
};
struct ListTags {
  ListTagsRequest req;
  // The outer Result fails the listing as a whole, the inner one a single entry.
  Reply<std::vector<Result<TagEntry>>> tx;
};
struct SetTag {
  SetTagRequest req;
  Reply<void> tx;
};
struct DeleteTags {
  DeleteTagsRequest req;
  Reply<uint64_t> tx;
};
struct RenameTag {
  RenameTagRequest req;
  Reply<void> tx;
};
struct CreateTag {
  CreateTagRequest req;
  Reply<Tag> tx;
};
struct ListTempTags {
  ListTempTagsRequest req;
  Reply<std::vector<HashAndFormat>> tx;
};
struct CreateTempTag {
  CreateTempTagRequest req;
  Reply<std::shared_ptr<TempTag>> tx;
};
struct SyncDb {
  SyncDbRequest req;
  Reply<void> tx;
};
struct WaitIdle {
  WaitIdleRequest req;
  Reply<void> tx;
};
struct Shutdown {
  ShutdownRequest req;
  Reply<void> tx;
};
struct ClearProtected {
  ClearProtectedRequest req;
  Reply<void> tx;
};
}  // namespace cmd

// Numbered 0 to 22 in this order.
using StoreCommand =
    std::variant<cmd::List, cmd::Batch, cmd::DeleteBlobs, cmd::ImportBao, cmd::ExportBao, cmd::ExportRanges,
                 cmd::Observe, cmd::BlobStatus, cmd::ImportBytes, cmd::ImportByteStream, cmd::ImportPath,
                 cmd::ExportPath, cmd::ListTags, cmd::SetTag, cmd::DeleteTags, cmd::RenameTag, cmd::CreateTag,
                 cmd::ListTempTags, cmd::CreateTempTag, cmd::SyncDb, cmd::WaitIdle, cmd::Shutdown,
                 cmd::ClearProtected>;

// Imported data waiting to be finished.
struct ImportedData {
  // Names its file by TempPath, where External keeps a plain path to a file of the user's.
  struct TempFile {
    TempPath path;
    uint64_t size;
  };
  struct External {
    std::filesystem::path path;
    std::shared_ptr<const StoreFile> file;  // the user's file, open until the entry is finished
    uint64_t size;
  };
  std::variant<TempFile, External, Bytes> v;
};

struct ImportedOutboard {
  std::variant<Bytes, TempPath> v;  // in memory, or a closed temp file
};

// What is needed to finish an import once its data and outboard are ready. The size is not a field
// here: the file alternatives of source carry it, and Bytes has its own.
struct ImportEntry {
  Hash hash;
  BlobFormat format = BlobFormat::raw;
  Scope scope = kGlobalScope;
  ImportedData source;
  ImportedOutboard outboard;
};

struct StoreCommandSender {
  common::async::Sender<StoreCommand> tx;
};

// context.h forward-declares this type to name its sender, so it has to stay a struct around the
// variant and cannot become an alias.
struct InternalCommand {
  struct ClearScope {
    Scope scope;
  };
  struct FinishImport {
    ImportEntry entry;
    // The import's own progress sender travels along, so the finishing step can report to the same
    // requester.
    Items<ImportProgress> tx;
  };
  std::variant<ClearScope, FinishImport> v;
};

}  // namespace rovuvirod::blobstore
