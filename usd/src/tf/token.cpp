/*
 * Implements a text handle made of a pointer and a word that joins the length with a flag bit.
 * Text created here sits in one heap block behind an atomic count; copying raises the count and
 * the last release frees the block. Handles without the flag have no block, so retain and release
 * pass over them.
 */
#include "rovuvirod/usd/tf/token.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/tf/text.h"

namespace rovuvirod::usd::tf {
namespace {

// A shared block: the count, then the text bytes.
struct alignas(8) BlockHeader {
  std::atomic<int64_t> count;
};

// Valid just for text that has a header right before it, so callers test is_shared first.
BlockHeader* header_of(const char* text) {
  return reinterpret_cast<BlockHeader*>(const_cast<char*>(text) - sizeof(BlockHeader));
}

}  // namespace

Token Token::from_str(std::string_view text) {
  // An empty text needs no block (and a block of a count alone would end
  // where its text pointer points, which leak checkers take for no pointer).
  if (text.empty()) return Token();
  // The limit keeps the sum with the header size from wrapping.
  ROVU_CHECK(text.size() <= (size_t{1} << 63) - 24, "token text too long");
  void* block = ::operator new(sizeof(BlockHeader) + text.size());
  new (block) BlockHeader{1};
  char* bytes = static_cast<char*>(block) + sizeof(BlockHeader);
  std::memcpy(bytes, text.data(), text.size());
  return Token(bytes, text.size() | kSharedBit);
}

Token Token::from_string(std::string&& text) {
  Token token = from_str(text);
  // The bytes were copied, so the swap gives up the caller's buffer and leaves its string empty.
  std::string().swap(text);
  return token;
}

Token& Token::operator=(const Token& other) noexcept {
  if (this != &other) {
    other.retain();
    release();
    text_ = other.text_;
    word_ = other.word_;
  }
  return *this;
}

Token& Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    release();
    text_ = other.text_;
    word_ = other.word_;
    // The source becomes an empty unshared token, so releasing it later does nothing.
    other.text_ = "";
    other.word_ = 0;
  }
  return *this;
}

int64_t Token::use_count() const noexcept {
  return is_shared() ? header_of(text_)->count.load(std::memory_order_relaxed) : 0;
}

void Token::retain() const noexcept {
  if (!is_shared()) return;
  int64_t before = header_of(text_)->count.fetch_add(1, std::memory_order_relaxed);
  ROVU_CHECK(before < std::numeric_limits<int64_t>::max() - 1, "token reference count overflow");
}

void Token::release() noexcept {
  if (!is_shared()) return;
  BlockHeader* header = header_of(text_);
  // Each drop publishes its thread's earlier use of the block and the last one acquires them all,
  // so the delete comes after every use.
  if (header->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    header->~BlockHeader();
    ::operator delete(header);
  }
}

void fmt_debug(std::string& out, const Token& token) {
  write_debug_quoted(out, token.str());
}

}  // namespace rovuvirod::usd::tf
