// The list-operation record that list-valued fields hold: either a complete
// replacement (explicit) or edits of weaker opinions (add, prepend, append,
// delete, order). A list operation is sdf's vocabulary, but values hold it,
// so the record lives with the values; its rules are in sdf/list_op.h.
#pragma once

#include <cstdint>
#include <vector>

namespace rovuvirod::usd::sdf {

// The six item lists, numbered for the setters.
enum class ListOpKind : uint8_t {
  Explicit = 0,
  Added = 1,
  Prepended = 2,
  Appended = 3,
  Deleted = 4,
  Ordered = 5
};
// Duplicate policy of one list.
enum class UniqueMode : uint8_t { KeepFirst = 0, KeepLast = 1, KeepAll = 2 };

constexpr UniqueMode unique_mode_of(ListOpKind kind) {
  switch (kind) {
    case ListOpKind::Appended:
      return UniqueMode::KeepLast;
    case ListOpKind::Added:
    case ListOpKind::Ordered:
      return UniqueMode::KeepAll;
    default:
      return UniqueMode::KeepFirst;
  }
}

template <class T>
struct ListOp {
  bool is_explicit = false;
  std::vector<T> explicit_items;
  std::vector<T> added_items;
  std::vector<T> prepended_items;
  std::vector<T> appended_items;
  std::vector<T> deleted_items;
  std::vector<T> ordered_items;

  std::vector<T>& items(ListOpKind kind) {
    switch (kind) {
      case ListOpKind::Explicit:
        return explicit_items;
      case ListOpKind::Added:
        return added_items;
      case ListOpKind::Prepended:
        return prepended_items;
      case ListOpKind::Appended:
        return appended_items;
      case ListOpKind::Deleted:
        return deleted_items;
      case ListOpKind::Ordered:
        break;
    }
    return ordered_items;
  }
  friend bool operator==(const ListOp&, const ListOp&) = default;
};

}  // namespace rovuvirod::usd::sdf
