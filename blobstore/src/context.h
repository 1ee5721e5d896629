// What every store task and entity shares: options, the metadata actor's
// handle, the store actor's internal command sender and the delete set.
#pragma once

#include <memory>

#include "delete_set.h"
#include "meta/actor.h"
#include "rovuvirod/blobstore/store.h"

namespace rovuvirod::blobstore {

struct ImportEntry;
struct InternalCommand;

struct StoreContext {
  StoreOptions options;
  mutable meta::Db db;
  common::async::Sender<InternalCommand> internal;
  std::shared_ptr<DeleteSet> delete_set;
};

}  // namespace rovuvirod::blobstore
