/*
 * Runs a separate dbus-daemon and a small service on it that answers reads of the color scheme, so
 * settings code can be tried without touching the user's own session bus. PrivateBus writes the
 * configuration, starts the daemon and keeps the address it prints. FakePortal takes that address,
 * connects from a thread of its own, exports the object, requests the portal's name and serves
 * calls until it is destroyed. The scheme is an atomic shared by the caller and that thread. Check
 * address() before building a portal and ready() before using it, and keep the bus alive longer
 * than the portal.
 */
#pragma once
// A message bus of the test's own with a stand-in settings portal on it, for the desktop's light
// or dark preference.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "server.h"
#include "tw/process.h"

namespace tw::test {

// A message bus of the test's own.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& dir) {
        const std::filesystem::path config = dir / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:dir="
                              << dir.string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        const auto exe = tw::process::find_program("dbus-daemon", std::getenv("PATH") ? std::getenv("PATH") : "");
        // Without a dbus-daemon on PATH the address stays empty, which tells the caller that there
        // is no bus.
        if (!exe) return;
        // With --nofork the daemon stays the process that was started, so server_ keeps hold of
        // it; --print-address=1 sends the address to stdout, where first_line() picks it up.
        server_.emplace(dir / "bus.address", *exe,
                        std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--print-address=1"});
        address_ = server_->first_line();
    }
    const std::optional<std::string>& address() const { return address_; }

private:
    std::optional<tw::test::ServerProcess> server_;
    std::optional<std::string> address_;
};

// The settings portal as the desktop offers it, answering "Read" with a value in two variants
// (its older form) and announcing changes with "SettingChanged".
class FakePortal {
public:
    FakePortal(const std::string& address, std::uint32_t scheme) : scheme_(scheme) {
        // The thread starts in the body, when all members it uses exist. The wait lasts about 10 s
        // at most (1000 times 10 ms) and then gives up silently, leaving ready() false.
        thread_ = std::thread([this, address] { serve(address); });
        for (int i = 0; i < 1000 && !ready_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~FakePortal() {
        // The serving thread owns the context, so the quit is queued and runs inside its loop. The
        // join must come before the unrefs, because serve() uses both objects until it returns.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    bool ready() const { return ready_; }

    // The value is stored before the signal goes out, so a client that reads again on hearing it
    // gets the new one. Needs the connection that serve() opens, hence a ready portal.
    void announce(const char* ns, const char* key, std::uint32_t value) {
        scheme_ = value;
        g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.Settings", "SettingChanged",
                                      g_variant_new("(ssv)", ns, key, g_variant_new_uint32(value)), nullptr);
        g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    }

private:
    static constexpr const char* xml =
        "<node><interface name='org.freedesktop.portal.Settings'>"
        "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>"
        "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
        "</interface></node>";

    void serve(const std::string& address) {
        // GDBus delivers method calls in the context that is the thread's default at registration.
        // Without this push they would go to the global one, which no loop here runs.
        g_main_context_push_thread_default(context_);
        conn_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               GDBusMethodInvocation* call, gpointer self) {
                const gchar* ns = nullptr;
                const gchar* key = nullptr;
                g_variant_get(params, "(&s&s)", &ns, &key);
                if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
                    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.portal.Error.NotFound",
                                                               "no such setting");
                    return;
                }
                const std::uint32_t v = static_cast<FakePortal*>(self)->scheme_;
                // For a scheme of 1 the reply is a tuple holding a variant that holds a variant
                // with the uint32 1.
                g_dbus_method_invocation_return_value(
                    call, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(v))));
            },
            nullptr,
            nullptr,
            {}};
        // The object is registered before the name is requested, so a client that sees the name
        // can already call Read.
        g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant* owned =
            g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (owned) g_variant_unref(owned);
        ready_ = owned != nullptr;
        g_main_loop_run(loop_);
        g_object_unref(conn_);
        g_main_context_pop_thread_default(context_);
    }

    std::atomic<std::uint32_t> scheme_;
    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* conn_ = nullptr;
    std::atomic<bool> ready_{false};
    std::thread thread_;
};

}  // namespace tw::test
