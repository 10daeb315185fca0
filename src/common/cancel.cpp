/*
 * Keeps a per-thread chain of scopes: each constructor saves the previous head and the destructor
 * restores it, so scopes must end in reverse order.
 */
#include "common/cancel.h"

#include <utility>

namespace quorvane {
namespace {
thread_local CancelScope* current_scope = nullptr;
}  // namespace

CancelScope::CancelScope(std::stop_token token)
    : token_(std::move(token)), outer_(current_scope) {
  current_scope = this;
}

CancelScope::~CancelScope() { current_scope = outer_; }

std::stop_token CancelScope::Current() {
  return current_scope != nullptr ? current_scope->token_ : std::stop_token();
}

}  // namespace quorvane
