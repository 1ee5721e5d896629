// The rules of list operations (the record is in vt/list_op.h): their
// duplicate rules, the reorder by an order list, the items one op yields on
// its own, applying an op to a list and folding a stack of ops (strongest
// first).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "rovuvirod/usd/path/path.h"
#include "rovuvirod/usd/tf/hash.h"
#include "rovuvirod/usd/tf/token.h"
#include "rovuvirod/usd/vt/list_op.h"
#include "rovuvirod/usd/vt/reference.h"

namespace rovuvirod::usd::sdf {

// The hash that groups duplicate candidates (equality decides).
namespace list_op_detail {
inline void hash_into(tf::Hasher& h, const std::string& s) {
  h.update(s.data(), s.size());
  unsigned char ff = 0xFF;
  h.update(&ff, 1);
}
inline void hash_into(tf::Hasher& h, const tf::Token& t) {
  h.update(t.data(), t.size());
  unsigned char ff = 0xFF;
  h.update(&ff, 1);
}
inline void hash_into(tf::Hasher& h, const Path& p) {
  h.update_u64_le(p.hash());
}
inline void hash_into(tf::Hasher& h, const Reference& r) {
  hash_into(h, r.asset_path);
  h.update_u64_le(r.prim_path.hash());
}
inline void hash_into(tf::Hasher& h, const Payload& p) {
  hash_into(h, p.asset_path);
  h.update_u64_le(p.prim_path.hash());
}
template <class I>
requires std::is_integral_v<I>
void hash_into(tf::Hasher& h, I v) {
  unsigned char b[sizeof(I)];
  for (size_t i = 0; i < sizeof(I); ++i)
    b[i] = static_cast<unsigned char>(static_cast<uint64_t>(v) >> (8 * i));
  h.update(b, sizeof(I));
}
template <class T>
uint64_t item_hash(const T& item) {
  tf::Hasher h;
  hash_into(h, item);
  return h.finish();
}
template <class T>
bool contains(const std::vector<T>& v, const T& item) {
  return std::find(v.begin(), v.end(), item) != v.end();
}
}  // namespace list_op_detail

// Removes duplicates in place, keeping the first (or last) occurrence of each
// item and the relative order of the survivors.
template <class T>
void make_unique_items(std::vector<T>& items, UniqueMode mode) {
  if (mode == UniqueMode::KeepAll) return;
  bool first = mode == UniqueMode::KeepFirst;
  size_t n = items.size();
  if (n <= 10) {
    for (size_t j = 0; j < items.size();) {
      bool dup = first ? std::find(items.begin(), items.begin() + j, items[j]) != items.begin() + j
                       : std::find(items.begin() + j + 1, items.end(), items[j]) != items.end();
      if (dup) {
        items.erase(items.begin() + j);
      } else {
        ++j;
      }
    }
    return;
  }
  std::vector<std::pair<uint64_t, size_t>> keyed(n);
  for (size_t i = 0; i < n; ++i) keyed[i] = {list_op_detail::item_hash(items[i]), i};
  std::sort(keyed.begin(), keyed.end());
  bool collision = false;
  for (size_t i = 1; i < n && !collision; ++i) collision = keyed[i].first == keyed[i - 1].first;
  if (!collision) return;
  std::vector<bool> drop(n, false);
  for (size_t run = 0; run < n;) {
    size_t end = run + 1;
    while (end < n && keyed[end].first == keyed[run].first) ++end;
    for (size_t a = run; a < end; ++a) {
      for (size_t b = run; b < end; ++b) {
        if (a == b) continue;
        bool other_side = first ? keyed[b].second < keyed[a].second : keyed[b].second > keyed[a].second;
        if (other_side && items[keyed[a].second] == items[keyed[b].second]) {
          drop[keyed[a].second] = true;
          break;
        }
      }
    }
    run = end;
  }
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (drop[i]) continue;
    if (out != i) items[out] = std::move(items[i]);
    ++out;
  }
  items.resize(out);
}

// Reorders items by an order list: each ordered item moves with the run of
// unordered items that follows it; unmatched entries are ignored.
template <class T>
void reorder(std::vector<T>& items, const std::vector<T>& order) {
  if (items.empty() || order.empty()) return;
  std::vector<T> head;
  std::vector<std::vector<T>> segments;
  for (auto& item : items) {
    if (list_op_detail::contains(order, item)) {
      segments.emplace_back();
    }
    (segments.empty() ? head : segments.back()).push_back(std::move(item));
  }
  std::vector<bool> taken(segments.size(), false);
  std::vector<T> out = std::move(head);
  for (const auto& entry : order) {
    for (size_t s = 0; s < segments.size(); ++s) {
      if (!taken[s] && segments[s].front() == entry) {
        taken[s] = true;
        for (auto& item : segments[s]) out.push_back(std::move(item));
        break;
      }
    }
  }
  for (size_t s = 0; s < segments.size(); ++s) {
    if (taken[s]) continue;
    for (auto& item : segments[s]) out.push_back(std::move(item));
  }
  items = std::move(out);
}

// Replaces one item list and makes it unique by the list's mode. Setting the
// explicit list marks the op explicit when mark_explicit is set.
template <class T>
void set_items(ListOp<T>& op, ListOpKind kind, std::vector<T> items, bool mark_explicit) {
  auto& list = op.items(kind);
  list = std::move(items);
  make_unique_items(list, unique_mode_of(kind));
  if (mark_explicit && kind == ListOpKind::Explicit) op.is_explicit = true;
}
inline void set_string_items(ListOp<std::string>& op, ListOpKind kind, std::vector<std::string> items) {
  set_items(op, kind, std::move(items), true);
}
inline void set_payload_items(ListOp<Payload>& op, ListOpKind kind, std::vector<Payload> items) {
  set_items(op, kind, std::move(items), false);
}

// The added items that are neither prepended nor appended, first occurrences kept.
template <class T>
std::vector<T> unique_added_items(const ListOp<T>& op) {
  std::vector<T> out;
  for (const auto& item : op.added_items) {
    if (!list_op_detail::contains(op.prepended_items, item) &&
        !list_op_detail::contains(op.appended_items, item))
      out.push_back(item);
  }
  make_unique_items(out, UniqueMode::KeepFirst);
  return out;
}

// The list the op yields applied to an empty list.
template <class T>
std::vector<T> compose(const ListOp<T>& op) {
  std::vector<T> out;
  if (op.is_explicit) {
    out = op.explicit_items;
  } else {
    for (const auto& item : op.prepended_items)
      if (!list_op_detail::contains(op.appended_items, item)) out.push_back(item);
    for (auto& item : unique_added_items(op)) out.push_back(std::move(item));
    out.insert(out.end(), op.appended_items.begin(), op.appended_items.end());
  }
  reorder(out, op.ordered_items);
  return out;
}

// Applies one op to the list so far.
template <class T>
std::vector<T> apply_list_op(const ListOp<T>& op, const std::vector<T>& list) {
  std::vector<T> r;
  if (op.is_explicit) {
    r = op.explicit_items;
  } else {
    r = list;
    for (const auto& d : op.deleted_items) std::erase(r, d);
    for (const auto& a : op.added_items)
      if (!list_op_detail::contains(r, a)) r.push_back(a);
    for (auto it = op.prepended_items.rbegin(); it != op.prepended_items.rend(); ++it) {
      std::erase(r, *it);
      r.insert(r.begin(), *it);
    }
    for (const auto& a : op.appended_items) {
      std::erase(r, a);
      r.push_back(a);
    }
  }
  reorder(r, op.ordered_items);
  return r;
}

// Folds a stack of ops given strongest first.
template <class T>
std::vector<T> apply_list_ops(const std::vector<ListOp<T>>& stack) {
  std::vector<T> running;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) running = apply_list_op(*it, running);
  return running;
}

// An explicit token op holding the tokens, first occurrences kept.
ListOp<tf::Token> explicit_tokens(std::vector<tf::Token> tokens);

}  // namespace rovuvirod::usd::sdf
