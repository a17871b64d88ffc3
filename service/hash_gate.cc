/*
 * Slot waits up to kHashWait for a free count and takes one; its destructor gives it back and
 * wakes one waiter.
 */
#include "hash_gate.h"

#include "request.h"

namespace tovara::service {

HashGate::Slot::Slot(HashGate& g) : g_(g) {
  std::unique_lock lock(g_.mu_);
  if (!g_.cv_.wait_for(lock, kHashWait, [this] { return g_.free_ > 0; })) throw Refusal{503, kErrBusy};
  --g_.free_;
}

HashGate::Slot::~Slot() {
  {
    std::lock_guard lock(g_.mu_);
    ++g_.free_;
  }
  g_.cv_.notify_one();
}

}  // namespace tovara::service
