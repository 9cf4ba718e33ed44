/*
 * Checks a channel with one sending and one receiving end: order of delivery, what each end sees
 * once the other is gone, and waking a receiver that waits in another thread.
 */
#include "channel.h"

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using tw::gui::make_channel;

TEST(Channel, DeliversInOrderAndStillAfterTheSenderIsGone) {
    auto [tx, rx] = make_channel<std::unique_ptr<std::string>>();
    EXPECT_FALSE(rx.try_recv()) << "empty";
    ASSERT_TRUE(tx.send(std::make_unique<std::string>("a")));
    ASSERT_TRUE(tx.send(std::make_unique<std::string>("b")));
    { auto gone = std::move(tx); }
    auto a = rx.recv();
    // The first check is for a received message, the second for a non-null pointer in it.
    ASSERT_TRUE(a && *a);
    EXPECT_EQ(**a, "a");
    auto b = rx.try_recv();
    ASSERT_TRUE(b && *b);
    EXPECT_EQ(**b, "b");
    EXPECT_FALSE(rx.recv()) << "sender gone and nothing queued: recv must not wait";
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>();
    auto queued = std::make_shared<int>(1);
    ASSERT_TRUE(tx.send(queued));
    rx = {};
    // Still queued, the message would hold a second reference.
    EXPECT_EQ(queued.use_count(), 1) << "a message nobody can read is kept alive";
    EXPECT_FALSE(tx.send(std::make_shared<int>(2)));
}

TEST(Channel, RecvWakesForAMessageOrTheSendersEndFromAnotherThread) {
    auto [tx, rx] = make_channel<int>();
    std::thread sender([tx = std::move(tx)]() mutable {
        tx.send(7);
        // tx is dropped when the thread ends.
    });
    EXPECT_EQ(rx.recv(), 7);
    // Returns only because the thread's closure owned the sender and is destroyed with it.
    EXPECT_FALSE(rx.recv());
    sender.join();
}

}  // namespace
