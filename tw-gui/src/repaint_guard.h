#pragma once
// The loader thread asks the toolkit for a repaint after each reply. The window closes while a
// reply may still be on its way, so that request goes through this guard: once cleared (before
// the toolkit is terminated) it no longer reaches the toolkit, and clear() waits for a request
// that is under way.

#include <functional>
#include <mutex>
#include <utility>

namespace tw::gui {

class RepaintGuard {
public:
    explicit RepaintGuard(std::function<void()> post) : post_(std::move(post)) {}

    // From any thread.
    void request() {
        std::lock_guard lock(m_);
        if (post_) post_();
    }

    // Afterwards request() does nothing.
    void clear() {
        std::lock_guard lock(m_);
        post_ = nullptr;
    }

private:
    std::mutex m_;
    std::function<void()> post_;
};

}  // namespace tw::gui
