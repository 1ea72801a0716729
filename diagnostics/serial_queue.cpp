#include "diagnostics/serial_queue.h"

#include <exception>
#include <future>
#include <utility>

namespace ombrel {

namespace {
thread_local const SerialQueue* tlsCurrentQueue = nullptr;
}

SerialQueue::SerialQueue() : worker_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (worker_.joinable()) {
    if (isCurrent()) worker_.detach();  // cannot join ourselves; only on misuse
    else worker_.join();
  }
}

bool SerialQueue::isCurrent() const { return tlsCurrentQueue == this; }

void SerialQueue::async(std::function<void()> task) {
  bool wake;
  {
    std::lock_guard<std::mutex> lk(mu_);
    tasks_.push_back(std::move(task));
    wake = idle_;
  }
  // Skipping the notify while the worker is busy keeps the caller's cost low;
  // the worker re-checks the deque before it waits again.
  if (wake) cv_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  std::future<void> result = done.get_future();
  async([&task, &done] {
    try {
      task();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  result.get();
}

void SerialQueue::run() {
  tlsCurrentQueue = this;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lk(mu_);
      idle_ = true;
      cv_.wait(lk, [this] { return stopping_ || !tasks_.empty(); });
      idle_ = false;
      if (tasks_.empty()) return;  // stopping and drained
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
    }
  }
}

}  // namespace ombrel
