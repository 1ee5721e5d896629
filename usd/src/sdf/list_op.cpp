/*
 * Builds an explicit list op from tokens, dropping repeats so that {a, b, a} becomes {a, b}.
 */
#include "rovuvirod/usd/sdf/list_op.h"

namespace rovuvirod::usd::sdf {

ListOp<tf::Token> explicit_tokens(std::vector<tf::Token> tokens) {
  ListOp<tf::Token> op;
  op.is_explicit = true;
  op.explicit_items = std::move(tokens);
  make_unique_items(op.explicit_items, UniqueMode::KeepFirst);
  return op;
}

}  // namespace rovuvirod::usd::sdf
