// threads.cpp - the platform layer's threads, on the standard library's
// own (std::thread), shared by every platform's form.
#include <atomic>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"

void kiv_parallel(int workers, const std::function<void()>& body) {
  std::vector<std::thread> threads;
  int inline_runs = 1;  // the caller's own
  for (int i = 1; i < workers; ++i) {
    try {
      threads.emplace_back(body);
    } catch (const std::system_error&) {
      ++inline_runs;  // no thread to be had: the caller does that share
    }
  }
  for (int i = 0; i < inline_runs; ++i) body();
  for (std::thread& t : threads) t.join();
}

struct kiv_thread::impl {
  std::thread t;
  std::atomic<bool> ended{false};
  int result = -1;  // written by the job's thread before `ended` is released
};

kiv_thread::kiv_thread() : p_(std::make_unique<impl>()) {}

kiv_thread::~kiv_thread() {
  if (p_->t.joinable()) p_->t.join();
}

int kiv_thread::start(std::function<int()> job) {
  if (p_->t.joinable()) return -1;
  p_->ended.store(false, std::memory_order_relaxed);
  p_->result = -1;
  impl* st = p_.get();
  try {
    p_->t = std::thread([st, job = std::move(job)]() {
      st->result = job();
      st->ended.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    return -1;
  }
  return 0;
}

bool kiv_thread::exists() const { return p_->t.joinable(); }

bool kiv_thread::ended() const { return p_->t.joinable() && p_->ended.load(std::memory_order_acquire); }

int kiv_thread::join() {
  if (!p_->t.joinable()) return -1;
  p_->t.join();
  return p_->result;
}

int kiv_cpu_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}
