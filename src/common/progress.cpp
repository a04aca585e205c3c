#include "common/progress.h"

#include <atomic>

namespace progress {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<Listener> listener_{nullptr};
std::atomic<Clock::rep> interval_{0};
std::atomic<Clock::rep> last_{0};  // when the listener was last called; 0: never

}  // namespace

void set_listener(Listener listener, std::chrono::milliseconds interval) {
  interval_ = std::chrono::duration_cast<Clock::duration>(interval).count();
  last_ = 0;
  listener_ = listener;
}

void made() noexcept {
  Listener listener = listener_.load(std::memory_order_relaxed);
  if (listener == nullptr) return;
  Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep last = last_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < interval_.load(std::memory_order_relaxed)) return;
  // One caller of several at the same moment calls it.
  if (last_.compare_exchange_strong(last, now, std::memory_order_relaxed)) listener();
}

}  // namespace progress
