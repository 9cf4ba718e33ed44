#pragma once
// An unbounded first-in first-out channel between two threads, with one sending and one
// receiving end. Each end tells when the other is gone: the receiver sees the sender dropped
// once the queue is empty, and a send fails once the receiver is dropped. Messages move.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tw::gui {

namespace detail {

template <typename T>
struct ChannelState {
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> queue;
    bool sender_alive = true;
    bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // Queues the message without waiting; false (and the message dropped) when nobody can
    // receive it any more.
    bool send(T v) {
        if (!s_) return false;
        {
            std::lock_guard lock(s_->m);
            if (!s_->receiver_alive) return false;
            s_->queue.push_back(std::move(v));
        }
        s_->cv.notify_one();
        return true;
    }

private:
    void close() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->m);
            s_->sender_alive = false;
        }
        s_->cv.notify_all();
        s_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits for the next message; absent once the queue is empty and the sender is gone.
    std::optional<T> recv() {
        if (!s_) return std::nullopt;
        std::unique_lock lock(s_->m);
        s_->cv.wait(lock, [&] { return !s_->queue.empty() || !s_->sender_alive; });
        return pop();
    }

    // The next message if one is queued; absent when the queue is empty (sender gone or not).
    std::optional<T> try_recv() {
        if (!s_) return std::nullopt;
        std::lock_guard lock(s_->m);
        return pop();
    }

private:
    std::optional<T> pop() {
        if (s_->queue.empty()) return std::nullopt;
        std::optional<T> v(std::move(s_->queue.front()));
        s_->queue.pop_front();
        return v;
    }

    void close() {
        if (!s_) return;
        std::deque<T> undelivered;
        {
            std::lock_guard lock(s_->m);
            s_->receiver_alive = false;
            undelivered.swap(s_->queue);
        }
        s_.reset();
        // Messages nobody will read are destroyed here, outside the lock.
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto s = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tw::gui
