// The floor of the start-up benchmark: the least a GDBus service does before it answers on
// the system bus. It connects, owns a name, exports one object whose one method answers a
// text, writes "online" to standard error and serves until SIGTERM. With
// VENDARO_BENCH_REPLY_FILE set, the method answers that file's text, read at each call: the
// floor of a new process's first large reply.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr char kXml[] =
    "<node><interface name='io.velmora.Bench.Minimal'>"
    "<method name='Ping'><arg type='s' direction='out'/></method>"
    "</interface></node>";

void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
            GDBusMethodInvocation* inv, gpointer) {
  const char* file = std::getenv("VENDARO_BENCH_REPLY_FILE");
  gchar* text = nullptr;
  if (file == nullptr || !g_file_get_contents(file, &text, nullptr, nullptr) ||
      !g_utf8_validate(text, -1, nullptr)) {
    g_free(text);
    text = g_strdup("pong");
  }
  g_dbus_method_invocation_return_value(inv,
                                        g_variant_new("(@s)", g_variant_new_take_string(text)));
}

gboolean Quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GError* err = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (conn == nullptr) {
    std::fprintf(stderr, "connect: %s\n", err->message);
    return 1;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "io.velmora.Bench.Minimal", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (reply == nullptr) {
    std::fprintf(stderr, "request name: %s\n", err->message);
    return 1;
  }
  g_variant_unref(reply);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {nullptr}};
  if (g_dbus_connection_register_object(conn, "/io/velmora/Bench/Minimal", node->interfaces[0],
                                        &vtable, nullptr, nullptr, &err) == 0) {
    std::fprintf(stderr, "export: %s\n", err->message);
    return 1;
  }
  std::fprintf(stderr, "online\n");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, Quit, loop);
  g_main_loop_run(loop);
  g_dbus_node_info_unref(node);
  g_object_unref(conn);
  return 0;
}
