#include "common/contextutil/context.h"

namespace quindle::contextutil {

const contextData* GetContextData(const Context* ctx) {
  if (ctx == nullptr) return nullptr;
  const std::any* v = ctx->Value(kCorrelationIDKey);
  // Only the record itself counts; a record reached through a pointer or a
  // reference wrapper could change or dangle while a log call reads it.
  return v ? std::any_cast<contextData>(v) : nullptr;
}

}  // namespace quindle::contextutil
