#pragma once
// One worker thread running submitted tasks one at a time, in submission order.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ombrel {

class SerialQueue {
 public:
  SerialQueue();
  // Runs every task still pending, then joins the worker: work handed to the
  // queue before destruction is never lost.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues `task` and returns at once. An exception escaping a task is dropped.
  void async(std::function<void()> task);
  // Runs `task` on the queue and waits for it; its exception reaches the
  // caller. Called from a task of this queue, it runs inline instead of
  // waiting for itself.
  void sync(const std::function<void()>& task);
  // True on the queue's own worker thread.
  bool isCurrent() const;

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  bool idle_ = false;  // the worker is (about to be) waiting: a push must wake it
  std::thread worker_;
};

}  // namespace ombrel
