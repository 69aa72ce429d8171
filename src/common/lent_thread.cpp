/*
 * Each thread keeps its lender in thread-local storage; a ThreadLent captures it once, so both
 * calls reach the same lender.
 */
#include "common/lent_thread.h"

namespace zantrel {
namespace {

thread_local ThreadLender* t_lender = nullptr;

}  // namespace

void set_thread_lender(ThreadLender* lender) { t_lender = lender; }

ThreadLent::ThreadLent() : lender_(t_lender) {
  if (lender_) lender_->begin_lending();
}

ThreadLent::~ThreadLent() {
  if (lender_) lender_->end_lending();
}

}  // namespace zantrel
