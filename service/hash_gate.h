// Password hashes (argon2id, tens of MiB each) run a few at a time: the
// others wait their turn for a while and are then refused, so a burst of
// requests cannot take all the memory of the machine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tovara::service {

inline constexpr const char* kErrBusy = "serviço ocupado; tente de novo em instantes";
inline constexpr std::chrono::seconds kHashWait{15};

class HashGate {
 public:
  explicit HashGate(int slots) : free_(slots) {}

  // A slot for one hash, given back when it goes; throws Refusal (503)
  // when none frees up within kHashWait.
  class Slot {
   public:
    explicit Slot(HashGate& g);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    HashGate& g_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

}  // namespace tovara::service
