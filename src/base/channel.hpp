#pragma once
// A multi-producer channel with a bound on the bytes in flight. A receive waits for a message
// or for the last sender to go, and takes everything queued under one lock.
//
// Each send names the bytes its value counts (0: it never waits) and a key. A sleeping
// receiver is woken only by the key it waits for, by a send that finds the channel half full,
// or by a sender that has to wait: values it could not act on yet stay queued until then.
// Bytes stay in flight until the receiver releases them, so what it is still working on counts
// too.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace fanrun {

template <class T>
class Channel {
 public:
  static constexpr std::uint64_t any_key = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

 private:
  struct State {
    explicit State(std::size_t b) : bound(b) {}
    std::mutex mutex;
    std::condition_variable ready;  // the receiver waits here
    std::condition_variable room;   // senders wait here for bytes to be released
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    const std::size_t bound;
    std::size_t in_flight = 0;
    std::size_t waiting_senders = 0;
    // The receiver's key: the one it waits for, or last waited for.
    std::uint64_t wanted = any_key;
    bool receiver_asleep = false;
    bool wake = false;
    // A sender of the wanted key waits: no other sender takes room before it.
    bool wanted_waits = false;

    // Called with the lock held; the caller notifies `ready` after unlocking.
    bool wake_receiver() {
      if (!receiver_asleep || wake) return false;
      wake = true;
      return true;
    }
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

    // Queues the value, first waiting while its bytes would pass the bound (a value larger
    // than the bound alone goes once nothing else is in flight). Returns false when the
    // receiving end is gone; the value is then dropped.
    bool send(T value, std::size_t bytes = 0, std::uint64_t key = any_key) const {
      State& s = *state_;
      std::unique_lock<std::mutex> lock(s.mutex);
      bool notify = false;
      if (bytes > 0) {
        auto blocked = [&] {
          return s.receiver_alive && s.in_flight > 0 &&
                 (s.in_flight + bytes > s.bound || (s.wanted_waits && key != s.wanted));
        };
        while (blocked()) {
          // The receiver must come and take what is queued, or nobody ever makes room.
          if (s.wake_receiver()) s.ready.notify_one();
          const bool priority = key == s.wanted;
          if (priority) s.wanted_waits = true;
          ++s.waiting_senders;
          s.room.wait(lock);
          --s.waiting_senders;
          if (priority) s.wanted_waits = false;
        }
      }
      if (!s.receiver_alive) return false;
      s.in_flight += bytes;
      s.queue.push_back(std::move(value));
      if (key == any_key || key == s.wanted || s.in_flight >= s.bound / 2) {
        notify = s.wake_receiver();
      }
      lock.unlock();
      if (notify) s.ready.notify_one();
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
      {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
      }
      state_->room.notify_all();
    }

    // Moves every queued value into `out` (appended). With nothing queued, first waits until a
    // value of the key `wanted` comes (or room is short, or every sender is gone). Returns
    // false, with nothing added, once every sender is gone and the queue is empty.
    bool receive_batch(std::deque<T>& out, std::uint64_t wanted = any_key) {
      State& s = *state_;
      std::unique_lock<std::mutex> lock(s.mutex);
      if (s.wanted != wanted) {
        s.wanted = wanted;
        if (s.waiting_senders > 0) s.room.notify_all();
      }
      if (s.queue.empty() && s.senders > 0) {
        s.receiver_asleep = true;
        s.wake = false;
        s.ready.wait(lock, [&] { return s.wake || s.senders == 0; });
        s.receiver_asleep = false;
      }
      if (s.queue.empty()) return false;
      if (out.empty()) {
        std::swap(out, s.queue);
      } else {
        for (T& value : s.queue) out.push_back(std::move(value));
        s.queue.clear();
      }
      return true;
    }

    // One value, or nothing once every sender is gone and the queue is empty.
    std::optional<T> receive() {
      State& s = *state_;
      std::unique_lock<std::mutex> lock(s.mutex);
      if (s.queue.empty() && s.senders > 0) {
        s.wanted = any_key;
        s.receiver_asleep = true;
        s.wake = false;
        s.ready.wait(lock, [&] { return s.wake || s.senders == 0; });
        s.receiver_asleep = false;
      }
      if (s.queue.empty()) return std::nullopt;
      T value = std::move(s.queue.front());
      s.queue.pop_front();
      return value;
    }

    // Whatever is queued now, without waiting.
    std::deque<T> drain() {
      std::lock_guard<std::mutex> guard(state_->mutex);
      return std::exchange(state_->queue, {});
    }

    // The receiver is done with values that counted `bytes`: senders may use the room.
    void release(std::size_t bytes) {
      if (bytes == 0) return;
      State& s = *state_;
      bool notify;
      {
        std::lock_guard<std::mutex> guard(s.mutex);
        s.in_flight -= bytes;
        notify = s.waiting_senders > 0;
      }
      if (notify) s.room.notify_all();
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // `bound`: the most bytes in flight at once.
  static std::pair<Sender, Receiver> make(std::size_t bound = unbounded) {
    auto state = std::make_shared<State>(bound);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace fanrun
