// The desktop's light or dark preference: a private message bus started by the test, with a
// stand-in settings portal on it that answers and announces changes the way the real one does.

#include "color_scheme.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "portal.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "tw/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::gui::ColorScheme;
using tw::test::FakePortal;
using tw::test::PrivateBus;

// 3 stands for any number without a meaning here: it counts as no preference instead of failing.
// No preference then ends up dark, so only an explicit light gives the light look.
TEST(ColorScheme, PortalValuesAndTheFallback) {
    EXPECT_EQ(tw::gui::color_scheme_of(0), ColorScheme::no_preference);
    EXPECT_EQ(tw::gui::color_scheme_of(1), ColorScheme::dark);
    EXPECT_EQ(tw::gui::color_scheme_of(2), ColorScheme::light);
    EXPECT_EQ(tw::gui::color_scheme_of(3), ColorScheme::no_preference);
    EXPECT_TRUE(tw::gui::dark_mode(ColorScheme::dark));
    EXPECT_FALSE(tw::gui::dark_mode(ColorScheme::light));
    EXPECT_TRUE(tw::gui::dark_mode(ColorScheme::no_preference));
}

using tw::test::ScopedEnv;

TEST(ColorScheme, SessionBusAddressIsNeverStartedForTheOccasion) {
    tw::test::TempDir dir{"tw-gui-bus"};
    {
        // An address from the environment is returned as it is, although nothing exists at that
        // path.
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/somewhere/bus");
        EXPECT_EQ(tw::gui::session_bus_address(), "unix:path=/somewhere/bus");
    }
    // Declared outside a block, so the variable stays out of the way for the rest of the test and
    // only the runtime directory can supply an address.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    {
        ScopedEnv run("XDG_RUNTIME_DIR", nullptr);
        EXPECT_EQ(tw::gui::session_bus_address(), std::nullopt);
    }
    ScopedEnv run("XDG_RUNTIME_DIR", dir.path().c_str());
    EXPECT_EQ(tw::gui::session_bus_address(), std::nullopt) << "no socket there";
    tw::test::write_bytes(dir.path() / "bus", "a plain file");
    EXPECT_EQ(tw::gui::session_bus_address(), std::nullopt) << "not a socket";
    // bind refuses a path that already exists, so the plain file has to go first.
    fs::remove(dir.path() / "bus");

    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    // Zeroed first, so the path copied in below ends with a null byte.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir.path() / "bus").string();
    // Strictly less, to leave room for that null byte.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    // Binding alone creates the socket file. Nothing listens on it, so the lookup can only be
    // judging the kind of file, not connecting.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(tw::gui::session_bus_address(), "unix:path=" + path);
    ::close(s);
}

// Polls for up to 1000 times 10 ms, about ten seconds, and returns as soon as the value is there.
// A timeout shows as false.
bool wait_for(const tw::gui::ColorSchemeWatcher& w, ColorScheme want) {
    for (int i = 0; i < 1000 && w.current() != want; ++i) std::this_thread::sleep_for(10ms);
    return w.current() == want;
}

TEST(ColorSchemeWatcher, FollowsThePortal) {
    tw::test::TempDir dir{"tw-gui-portal"};
    PrivateBus bus(dir.path());
    if (!bus.address()) GTEST_SKIP() << "dbus-daemon is not installed or did not start";
    // The portal must be up with its value 1, dark, before the watcher starts, or the first
    // question would find nobody to answer.
    FakePortal portal(*bus.address(), 1);
    ASSERT_TRUE(portal.ready());

    // Atomic so that the callback may run on another thread. Declared before the watcher, it is
    // destroyed after it, so the captured reference stays valid.
    std::atomic<int> changes{0};
    tw::gui::ColorSchemeWatcher watcher(bus.address(), [&] { ++changes; });
    ASSERT_TRUE(wait_for(watcher, ColorScheme::dark)) << "the first answer did not arrive";
    // The first answer counts as a change too, because the watcher starts out with no preference.
    EXPECT_EQ(changes.load(), 1);

    portal.announce("org.freedesktop.appearance", "color-scheme", 2);
    ASSERT_TRUE(wait_for(watcher, ColorScheme::light));
    EXPECT_EQ(changes.load(), 2);

    // Another setting changes nothing; the same value again is no change either.
    portal.announce("org.freedesktop.appearance", "accent-color", 1);
    portal.announce("org.freedesktop.appearance", "color-scheme", 2);
    // Sent last on purpose: the bus keeps one sender's signals in order, so once this value
    // arrives the two before it have been handled, and a count of 3 shows they were ignored.
    portal.announce("org.freedesktop.appearance", "color-scheme", 0);
    ASSERT_TRUE(wait_for(watcher, ColorScheme::no_preference));
    EXPECT_EQ(changes.load(), 3);
}

TEST(ColorSchemeWatcher, NoPortalOrNoBusMeansNoPreference) {
    tw::test::TempDir dir{"tw-gui-portal"};
    PrivateBus bus(dir.path());
    if (!bus.address()) GTEST_SKIP() << "dbus-daemon is not installed or did not start";
    {
        tw::gui::ColorSchemeWatcher watcher(bus.address(), [] {});
        // Time for the unanswered question to fail, so that the value is read after the failure
        // and not just before it.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(watcher.current(), ColorScheme::no_preference);
    }
    // A bus nobody listens on: the watcher gives up and closes promptly.
    tw::gui::ColorSchemeWatcher nobody("unix:path=" + (dir.path() / "nothing-here").string(), [] {});
    tw::gui::ColorSchemeWatcher none(std::nullopt, [] {});
    EXPECT_EQ(nobody.current(), ColorScheme::no_preference);
    EXPECT_EQ(none.current(), ColorScheme::no_preference);
}

}  // namespace
