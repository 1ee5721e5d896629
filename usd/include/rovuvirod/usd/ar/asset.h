// The bytes of an opened asset, the readable streams over them, and the
// seekable output that layer writers write to.
//
// AssetBytes is either an owned byte vector or a range [start, end) of a
// shared read-only buffer (atomic count). Ranges are checked when they are
// made, so a view never reaches past its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::usd::ar {

// A holder of read-only bytes shared by several assets.
class SharedBuffer {
 public:
  virtual ~SharedBuffer() = default;
  virtual std::span<const uint8_t> bytes() const = 0;
  // Access advice over [start, end): 0 normal, 1 sequential, 2 will need.
  virtual void advise(uint64_t /*start*/, uint64_t /*end*/, int /*advice*/) const {}
};

// A byte vector moved behind a shared reference; ignores advice.
class VectorBuffer final : public SharedBuffer {
 public:
  explicit VectorBuffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::span<const uint8_t> bytes() const override { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

class AssetBytes {
 public:
  struct Shared {
    std::shared_ptr<const SharedBuffer> buffer;
    uint64_t start = 0, end = 0;
  };

  AssetBytes() = default;
  explicit AssetBytes(std::vector<uint8_t> owned) : v_(std::move(owned)) {}
  // The range must lie inside the buffer (a broken range ends the process).
  AssetBytes(std::shared_ptr<const SharedBuffer> buffer, uint64_t start, uint64_t end);
  // A new shared buffer over the whole vector.
  static AssetBytes shared(std::vector<uint8_t> bytes);

  std::span<const uint8_t> view() const;
  uint64_t size() const { return view().size(); }
  bool is_shared() const { return std::holds_alternative<Shared>(v_); }
  const Shared* shared_part() const { return std::get_if<Shared>(&v_); }
  // Owned bytes move into a new shared buffer; shared ones stay as they are.
  AssetBytes into_shared() &&;

 private:
  std::variant<std::vector<uint8_t>, Shared> v_;
};

// A readable, seekable asset. Reads past the end return 0 bytes.
class AssetStream {
 public:
  enum class Whence { Start, Current, End };
  virtual ~AssetStream() = default;
  virtual common::Result<size_t> read(std::span<uint8_t> buffer) = 0;
  // Fails with "failed to fill whole buffer" when fewer bytes remain.
  virtual common::Status read_exact(std::span<uint8_t> buffer) = 0;
  virtual common::Result<uint64_t> seek(Whence whence, int64_t offset) = 0;
  virtual common::Result<uint64_t> stream_position() = 0;
  virtual common::Result<uint64_t> size() = 0;
  // The bytes from the current position to the end.
  virtual common::Result<std::vector<uint8_t>> read_all() = 0;
  // The whole shared bytes when the stream stands over them.
  virtual std::optional<AssetBytes> shared_bytes() const { return std::nullopt; }
  // All the asset's bytes: the shared range itself, or everything read.
  virtual common::Result<AssetBytes> into_bytes() && = 0;
};

// A cursor over AssetBytes.
class BytesAsset final : public AssetStream {
 public:
  explicit BytesAsset(AssetBytes bytes) : bytes_(std::move(bytes)) {}
  common::Result<size_t> read(std::span<uint8_t> buffer) override;
  common::Status read_exact(std::span<uint8_t> buffer) override;
  common::Result<uint64_t> seek(Whence whence, int64_t offset) override;
  common::Result<uint64_t> stream_position() override { return pos_; }
  common::Result<uint64_t> size() override { return bytes_.size(); }
  common::Result<std::vector<uint8_t>> read_all() override;
  std::optional<AssetBytes> shared_bytes() const override;
  common::Result<AssetBytes> into_bytes() && override { return std::move(bytes_); }

 private:
  AssetBytes bytes_;
  uint64_t pos_ = 0;
};

// An open file, read through the operating system; owns the file.
class FileAsset final : public AssetStream {
 public:
  static common::Result<std::unique_ptr<FileAsset>> open(const std::filesystem::path& path);

  common::Result<size_t> read(std::span<uint8_t> buffer) override;
  common::Status read_exact(std::span<uint8_t> buffer) override;
  common::Result<uint64_t> seek(Whence whence, int64_t offset) override;
  common::Result<uint64_t> stream_position() override;
  common::Result<uint64_t> size() override;
  common::Result<std::vector<uint8_t>> read_all() override;
  common::Result<AssetBytes> into_bytes() && override;

 private:
  explicit FileAsset(platform::file::File file) : file_(std::move(file)) {}
  platform::file::File file_;
};

// Where layer writers write: whole writes, absolute seeks, the position.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual common::Status write_all(std::span<const uint8_t> bytes) = 0;
  virtual common::Status seek(uint64_t position) = 0;
  virtual common::Result<uint64_t> position() = 0;
};

// A growable byte vector with a position; writing past the end fills the
// gap with zero bytes. Never fails.
class MemoryOutput final : public OutputStream {
 public:
  common::Status write_all(std::span<const uint8_t> bytes) override;
  common::Status seek(uint64_t position) override;
  common::Result<uint64_t> position() override { return pos_; }
  // The infallible forms of the same operations.
  void put(std::span<const uint8_t> bytes);
  void set_position(uint64_t position) { pos_ = position; }
  uint64_t pos() const { return pos_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> take() && { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t pos_ = 0;
};

}  // namespace rovuvirod::usd::ar
