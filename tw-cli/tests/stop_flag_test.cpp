#include "stop_flag.h"

#include <csignal>

#include <gtest/gtest.h>

namespace {

TEST(StopFlag, EachStopSignalSetsTheFlagInsteadOfEndingTheProcess) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        std::atomic<bool>& flag = tw::cli::stop_flag_on_ctrl_c();
        EXPECT_FALSE(flag.load()) << sig;
        ASSERT_EQ(std::raise(sig), 0);
        EXPECT_TRUE(flag.load()) << sig;
        // A later signal sets it again.
        flag.store(false);
        ASSERT_EQ(std::raise(sig), 0);
        EXPECT_TRUE(flag.load()) << sig;
    }
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
}

}  // namespace
