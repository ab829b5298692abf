#pragma once
// An unbounded multi-producer channel: a send never waits, a receive waits for a message or
// for the last sender to go, and a receiver takes everything queued under one lock.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace fanrun {

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { detach(); }

    // Returns false when the receiving end is gone; the value is then dropped.
    bool send(T value) const {
      {
        std::lock_guard<std::mutex> guard(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
      }
      state_->ready.notify_one();
      return true;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    void attach() {
      std::lock_guard<std::mutex> guard(state_->mutex);
      ++state_->senders;
    }
    void detach() {
      if (!state_) return;
      bool last;
      {
        std::lock_guard<std::mutex> guard(state_->mutex);
        last = --state_->senders == 0;
      }
      if (last) state_->ready.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard<std::mutex> guard(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
    }

    // Waits for at least one message and moves every queued message into `out` (appended).
    // Returns false, with nothing added, once every sender is gone and the queue is empty.
    bool receive_batch(std::deque<T>& out) {
      std::unique_lock<std::mutex> lock(state_->mutex);
      state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (state_->queue.empty()) return false;
      if (out.empty()) {
        std::swap(out, state_->queue);
      } else {
        for (T& value : state_->queue) out.push_back(std::move(value));
        state_->queue.clear();
      }
      return true;
    }

    // One message, or nothing once every sender is gone and the queue is empty.
    std::optional<T> receive() {
      std::unique_lock<std::mutex> lock(state_->mutex);
      state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (state_->queue.empty()) return std::nullopt;
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }

    // Whatever is queued now, without waiting.
    std::deque<T> drain() {
      std::lock_guard<std::mutex> guard(state_->mutex);
      return std::exchange(state_->queue, {});
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace fanrun
