/*
 * Follows the desktop's colour preference over D-Bus on a worker thread and publishes it as one
 * atomic value. The constructor starts the thread, which connects, subscribes to changes, asks
 * once for the current value and then sits in a main loop. Signal and reply both pass through
 * portal_uint and color_scheme_of into set. The destructor cancels pending work, makes the loop
 * quit and joins the thread before the Bus objects are freed.
 */
#include "color_scheme.h"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include <gio/gio.h>

namespace tw::gui {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance = "org.freedesktop.appearance";
constexpr const char* color_scheme_key = "color-scheme";

// The portal wraps the value in one variant or, in its older form, in two.
std::optional<std::uint32_t> portal_uint(GVariant* v) {
    // Takes a reference of its own, so each round can drop the outer value once the inner one is
    // held while the caller's v stays valid. Anything but a uint32 at the core gives nullopt.
    GVariant* cur = g_variant_ref(v);
    while (g_variant_is_of_type(cur, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(cur);
        g_variant_unref(cur);
        cur = inner;
    }
    std::optional<std::uint32_t> out;
    if (g_variant_is_of_type(cur, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(cur);
    g_variant_unref(cur);
    return out;
}

}  // namespace

ColorScheme color_scheme_of(std::uint32_t portal_value) {
    switch (portal_value) {
        case 1: return ColorScheme::dark;
        case 2: return ColorScheme::light;
        default: return ColorScheme::no_preference;
    }
}

bool dark_mode(ColorScheme s) { return s != ColorScheme::light; }

std::optional<std::string> session_bus_address() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
        std::string socket = std::string(run) + "/bus";
        struct stat st {};
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            // Characters such as a comma have a meaning in a D-Bus address, so the path is escaped
            // before it is put into one. The escaped copy belongs to this function.
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return std::nullopt;
}

// The GLib objects both threads use: made before the thread starts, deleted after it is joined.
// The context must be declared before the loop, whose initialiser needs it.
struct ColorSchemeWatcher::Bus {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GCancellable* cancel = g_cancellable_new();

    ~Bus() {
        g_object_unref(cancel);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

ColorSchemeWatcher::ColorSchemeWatcher(std::optional<std::string> address, std::function<void()> changed)
    : changed_(std::move(changed)) {
    if (!address) return;
    bus_ = new Bus;
    thread_ = std::thread([this, a = std::move(*address)] { run(a); });
}

ColorSchemeWatcher::~ColorSchemeWatcher() {
    if (!bus_) return;
    g_cancellable_cancel(bus_->cancel);
    // The quit is queued on the worker's context instead of called directly. g_main_loop_run marks
    // the loop as running when it starts, so a direct quit arriving earlier would be lost and join
    // would wait forever.
    g_main_context_invoke(
        bus_->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        bus_->loop);
    thread_.join();
    delete bus_;
}

void ColorSchemeWatcher::set(ColorScheme s) {
    const auto v = static_cast<std::uint8_t>(s);
    // The exchange stores and compares in one step, so changed_ runs only for a real change. A
    // first answer of no_preference equals the initial value and stays silent.
    if (scheme_.exchange(v, std::memory_order_relaxed) != v && changed_) changed_();
}

void ColorSchemeWatcher::run(std::string address) {
    // GDBus delivers signal and reply callbacks to the context that is thread-default when the
    // subscription or call is made. Without this push they would go to the default context, not to
    // the loop run below.
    g_main_context_push_thread_default(bus_->context);
    GError* error = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, bus_->cancel, &error);
    if (!conn) {
        g_clear_error(&error);
        g_main_context_pop_thread_default(bus_->context);
        return;
    }
    // The portal itself may come and go; the subscription names it, not its owner of the moment.
    const guint subscription = g_dbus_connection_signal_subscribe(
        conn, portal_name, settings_interface, "SettingChanged", portal_path, appearance,
        G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer self) {
            const gchar* ns = nullptr;
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            // "&s" borrows the strings from params, while "v" hands out a new reference, so only
            // value is released.
            g_variant_get(params, "(&s&sv)", &ns, &key, &value);
            if (g_strcmp0(ns, appearance) == 0 && g_strcmp0(key, color_scheme_key) == 0) {
                auto v = portal_uint(value);
                static_cast<ColorSchemeWatcher*>(self)->set(v ? color_scheme_of(*v) : ColorScheme::no_preference);
            }
            g_variant_unref(value);
        },
        this, nullptr);

    // Asked after subscribing, so a change between the two steps still arrives as a signal. The
    // call is asynchronous, gives up after 5000 ms and does not start a portal that isn't running.
    g_dbus_connection_call(
        conn, portal_name, portal_path, settings_interface, "Read", g_variant_new("(ss)", appearance, color_scheme_key),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, bus_->cancel,
        [](GObject* source, GAsyncResult* res, gpointer self) {
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
            if (!reply) return;  // no portal, no such setting, or shutting down
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            // A reply that holds no uint32 leaves the scheme as it is, unlike a signal, which then
            // resets it to no_preference.
            if (auto v = portal_uint(value)) static_cast<ColorSchemeWatcher*>(self)->set(color_scheme_of(*v));
            g_variant_unref(value);
            g_variant_unref(reply);
        },
        this);

    g_main_loop_run(bus_->loop);

    g_dbus_connection_signal_unsubscribe(conn, subscription);
    // A call still under way was cancelled; let its callback run before the connection goes.
    while (g_main_context_iteration(bus_->context, FALSE)) {
    }
    g_object_unref(conn);
    g_main_context_pop_thread_default(bus_->context);
}

}  // namespace tw::gui
