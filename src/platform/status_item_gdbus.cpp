/*
 * Puts a menu-bar item on the session bus by exporting two objects, the item and its menu, and
 * answering the desktop's property reads and method calls on them. Creation does the bus work in
 * the caller's thread: it looks for a watcher, exports the objects, takes a bus name and only then
 * tells the watcher. After that a thread of the item's own runs a GLib main loop on a private
 * context, where the handlers and, through them, the two callbacks run. Destruction ends that loop
 * and joins the thread before it frees anything the handlers use.
 */
#include <gio/gio.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/status_item.h"

namespace {

// GDBus checks incoming calls against this description before item_call or item_property runs, so
// an unknown name or a wrong signature is refused there. A property added here needs a branch in
// item_property as well, because a GetAll request reads each one.
const char* kItemXml =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='Activate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='ContextMenu'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='Scroll'><arg type='i' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

// menu_call relies on these signatures when it unpacks arguments without checking their types. Its
// last branch answers the one method the others do not name, AboutToShowGroup, so a method added
// here needs a branch of its own before that.
const char* kMenuXml =
    "<node><interface name='com.canonical.dbusmenu'>"
    "<property name='Version' type='u' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='TextDirection' type='s' access='read'/>"
    "<method name='GetLayout'><arg type='i' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='u' direction='out'/>"
    "<arg type='(ia{sv}av)' direction='out'/></method>"
    "<method name='GetGroupProperties'><arg type='ai' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a(ia{sv})' direction='out'/></method>"
    "<method name='GetProperty'><arg type='i' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<method name='Event'><arg type='i' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='in'/><arg type='u' direction='in'/></method>"
    "<method name='EventGroup'><arg type='a(isvu)' direction='in'/><arg type='ai' direction='out'/></method>"
    "<method name='AboutToShow'><arg type='i' direction='in'/><arg type='b' direction='out'/></method>"
    "<method name='AboutToShowGroup'><arg type='ai' direction='in'/><arg type='ai' direction='out'/>"
    "<arg type='ai' direction='out'/></method>"
    "</interface></node>";

// Menu entries: 1 open, 2 separator, 3 quit; 0 is the root.
constexpr int kOpen = 1, kSeparator = 2, kQuit = 3;

}  // namespace

// Filled in by qm_status_item_create before the item's thread starts. The handlers on that thread
// only read it and take no lock, so code that changes the texts or the icon later would have to
// add one.
struct qm_status_item {
  qm_status_item_callbacks cb{};
  std::string open_text, quit_text, bus_name;
  // Empty when there was no usable image; pixmaps then offers no icon and the title changes to the
  // short one.
  std::vector<uint8_t> argb;  // the icon, network byte order A, R, G, B
  int icon_w = 0, icon_h = 0;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  // item_id and menu_id stay 0 until their object is exported; creation gives up on a 0 and
  // free_item skips it.
  guint item_id = 0, menu_id = 0, owner_id = 0;
  std::thread thread;

  GVariant* entry(int id, bool with_children);
  // Runs on the item's thread. The id comes from the bus unchecked: the root, the separator and
  // unknown numbers match neither test and do nothing, and a null callback is skipped.
  void click(int id) {
    if (id == kOpen && cb.open) cb.open(cb.context);
    if (id == kQuit && cb.quit) cb.quit(cb.context);
  }
};

// Builds one menu entry as the menu protocol's triple of id, properties and children. The result
// is a floating reference: a container or reply it is put into takes it over, and a caller that
// does neither must sink and release it.
GVariant* qm_status_item::entry(int id, bool with_children) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  GVariantBuilder kids;
  g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
  if (id == 0) {
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    // The three children are leaves, so one level of recursion gives the whole menu.
    if (with_children)
      for (int k : {kOpen, kSeparator, kQuit}) g_variant_builder_add(&kids, "v", entry(k, false));
  } else if (id == kSeparator) {
    g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
  } else {
    const std::string& label = id == kOpen ? open_text : quit_text;
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(label.c_str()));
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  // Passing the builders by address ends them and moves their contents into the tuple. Entries
  // without children still carry an empty array, since the signature requires one.
  return g_variant_new("(ia{sv}av)", id, &props, &kids);
}

namespace {

GVariant* pixmaps(qm_status_item* s) {
  GVariantBuilder b;
  // The builder is given its full type, so that it can also be ended with nothing in it; an array
  // without elements has no other way to know its type.
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (!s->argb.empty()) {
    // The pixels are copied into the variant, which can therefore outlive this call. "@ay" below
    // takes over the finished array instead of building one.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s->argb.data(), s->argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", s->icon_w, s->icon_h, bytes);
  }
  return g_variant_builder_end(&b);
}

// Called for one property at a time, on the item's thread. The strcmp chain has to cover the names
// in kItemXml; the null at the end is for names that are not declared there.
GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* name, GError**, gpointer data) {
  auto* s = static_cast<qm_status_item*>(data);
  if (!strcmp(name, "Category")) return g_variant_new_string("ApplicationStatus");
  if (!strcmp(name, "Id")) return g_variant_new_string("quaymarten");
  if (!strcmp(name, "Title")) return g_variant_new_string(s->argb.empty() ? "QM" : "Quaymarten");
  if (!strcmp(name, "Status")) return g_variant_new_string("Active");
  if (!strcmp(name, "IconName")) return g_variant_new_string("");
  if (!strcmp(name, "IconPixmap")) return pixmaps(s);
  if (!strcmp(name, "ToolTip")) {
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
    return g_variant_new("(sa(iiay)ss)", "", &none, "Quaymarten", "");
  }
  // False tells the host that a plain click is to call Activate, not to open the menu.
  if (!strcmp(name, "ItemIsMenu")) return g_variant_new_boolean(FALSE);
  // Must be the path under which qm_status_item_create exports the menu object.
  if (!strcmp(name, "Menu")) return g_variant_new_object_path("/MenuBar");
  return nullptr;
}

void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant*, GDBusMethodInvocation* inv, gpointer data) {
  auto* s = static_cast<qm_status_item*>(data);
  // The callback runs before the reply is sent, so the desktop waits for it; a slow callback would
  // also hold up the other calls to the item. The remaining methods are accepted and do nothing.
  if (!strcmp(method, "Activate")) s->click(kOpen);
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* name, GError**, gpointer) {
  if (!strcmp(name, "Version")) return g_variant_new_uint32(3);
  if (!strcmp(name, "Status")) return g_variant_new_string("normal");
  if (!strcmp(name, "TextDirection")) return g_variant_new_string("ltr");
  return nullptr;
}

// Each branch must answer the invocation exactly once, as the answer also gives up the reference
// to it. That is why the error path returns at once.
void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  auto* s = static_cast<qm_status_item*>(data);
  if (!strcmp(method, "GetLayout")) {
    gint32 parent = 0, depth = 0;
    g_variant_get_child(params, 0, "i", &parent);
    g_variant_get_child(params, 1, "i", &depth);
    // Ids run from 0 for the root to kQuit, so 0 to 3 are accepted and, for example, 4 or -1 gets
    // the error.
    if (parent < 0 || parent > kQuit) {
      g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error", "no such entry");
      return;
    }
    // The layout revision can stay at 1 because the menu never changes. Depth 0 asks for the entry
    // alone; any other value, including -1 for no limit, adds the children, which exist on one
    // level only.
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(u@(ia{sv}av))", 1u, s->entry(parent, depth != 0)));
  } else if (!strcmp(method, "GetGroupProperties")) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    // The reply holds the three entries whatever ids or property names the caller listed; the root
    // is not among them.
    for (int id : {kOpen, kSeparator, kQuit}) {
      GVariant* e = s->entry(id, false);
      g_variant_builder_add(&b, "(i@a{sv})", id, g_variant_get_child_value(e, 1));
      // The entry was built only to take its properties from and is still floating, so it is sunk
      // first and then released.
      g_variant_unref(g_variant_ref_sink(e));
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
  } else if (!strcmp(method, "GetProperty")) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", g_variant_new_string("")));
  } else if (!strcmp(method, "Event")) {
    gint32 id = 0;
    const gchar* kind = nullptr;
    g_variant_get_child(params, 0, "i", &id);
    g_variant_get_child(params, 1, "&s", &kind);
    // Answered before the click is passed on, so the menu's host does not wait for the callback.
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (kind && !strcmp(kind, "clicked")) s->click(id);
  } else if (!strcmp(method, "EventGroup")) {
    GVariantIter* it = nullptr;
    g_variant_get(params, "(a(isvu))", &it);
    gint32 id;
    const gchar* kind;
    GVariant* v;
    guint32 ts;
    // Clicks are gathered first and carried out after the reply, in the order in which they came.
    std::vector<int> clicked;
    // "&s" lends the string from the message, while "v" hands out a new reference in each round,
    // which the loop has to release.
    while (g_variant_iter_next(it, "(i&svu)", &id, &kind, &v, &ts)) {
      if (!strcmp(kind, "clicked")) clicked.push_back(id);
      g_variant_unref(v);
    }
    g_variant_iter_free(it);
    GVariantBuilder none;
    // The empty list says that no id was unknown.
    g_variant_builder_init(&none, G_VARIANT_TYPE("ai"));
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &none));
    for (int c : clicked) s->click(c);
  } else if (!strcmp(method, "AboutToShow")) {
    // False means that the host need not fetch the layout again before it shows the menu.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
  } else {
    GVariantBuilder a, b;
    g_variant_builder_init(&a, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
    g_dbus_method_invocation_return_value(inv, g_variant_new("(aiai)", &a, &b));
  }
}

// The null entry is the property setter; both interfaces declare their properties as read-only.
const GDBusInterfaceVTable kItemVtable = {item_call, item_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVtable = {menu_call, menu_property, nullptr, {}};

// Scales straight-alpha RGBA to 18 pixels wide (nearest) as ARGB32 in network byte order.
void make_icon(qm_status_item* s, const uint8_t* rgba, uint32_t w, uint32_t h) {
  if (!rgba || w == 0 || h == 0) return;
  int dw = 18;
  // Rounds to the nearest height at the same proportions: 48 by 20 gives (360 + 24) / 48 = 8,
  // where 7.5 is exact. The 64-bit factor keeps 18 * h from overflowing.
  int dh = static_cast<int>((18ull * h + w / 2) / w);
  // Very flat images would round to nothing: 100 by 2 gives (36 + 50) / 100 = 0, raised to 1. Very
  // tall ones are cut to 256 rows and lose their proportions.
  if (dh < 1) dh = 1;
  if (dh > 256) dh = 256;
  s->icon_w = dw;
  s->icon_h = dh;
  s->argb.resize(size_t(dw) * dh * 4);
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x) {
      // Rounding down keeps the source position inside the image: with w = 64 the last column, x =
      // 17, reads column 17 * 64 / 18 = 60.
      uint32_t sx = uint32_t((uint64_t(x) * w) / dw), sy = uint32_t((uint64_t(y) * h) / dh);
      const uint8_t* p = rgba + (size_t(sy) * w + sx) * 4;
      uint8_t* q = &s->argb[(size_t(y) * dw + x) * 4];
      // Alpha moves from last to first; the colours keep their order.
      q[0] = p[3];
      q[1] = p[0];
      q[2] = p[1];
      q[3] = p[2];
    }
}

// Used for a half-built item as well as a finished one, so each member is tested. The item's
// thread must not be running: the exported objects hold s as their user data and are withdrawn
// before it is deleted.
void free_item(qm_status_item* s) {
  if (s->bus) {
    if (s->item_id) g_dbus_connection_unregister_object(s->bus, s->item_id);
    if (s->menu_id) g_dbus_connection_unregister_object(s->bus, s->menu_id);
    g_dbus_connection_flush_sync(s->bus, nullptr, nullptr);
    g_object_unref(s->bus);
  }
  if (s->loop) g_main_loop_unref(s->loop);
  if (s->context) g_main_context_unref(s->context);
  delete s;
}

}  // namespace

qm_status_item* qm_status_item_create(const uint8_t* rgba, uint32_t width, uint32_t height,
                                      const char* open_text, const char* quit_text,
                                      qm_status_item_callbacks callbacks) {
  // Without this check GLib might look for a bus, or start one, by other means.
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return nullptr;
  auto* s = new (std::nothrow) qm_status_item;
  if (!s) return nullptr;
  s->cb = callbacks;
  s->open_text = open_text ? open_text : "Open Quaymarten";
  s->quit_text = quit_text ? quit_text : "Quit Quaymarten";
  make_icon(s, rgba, width, height);
  s->context = g_main_context_new();
  s->loop = g_main_loop_new(s->context, FALSE);
  // Everything of the item (its objects, their calls) belongs to the item's own context.
  g_main_context_push_thread_default(s->context);
  // Only the first call reports through err; the later ones show failure by a null result.
  GError* err = nullptr;
  bool ok = false;
  // A block left by break, so that every failure still passes the pop, the release of err and the
  // clean-up below.
  do {
    s->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!s->bus) break;
    // The shared session connection ends the process by default when the bus closes.
    g_dbus_connection_set_exit_on_close(s->bus, FALSE);
    // Each of the three calls here may block the caller for up to two seconds. A failed call
    // leaves has at FALSE and counts as no watcher.
    GVariant* owner = g_dbus_connection_call_sync(
        s->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean has = FALSE;
    if (owner) {
      g_variant_get(owner, "(b)", &has);
      g_variant_unref(owner);
    }
    if (!has) break;
    GDBusNodeInfo* item = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    GDBusNodeInfo* menu = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
    if (item && menu) {
      // GDBus remembers the thread-default context at registration and delivers the object's calls
      // there. Calls that arrive before the thread runs wait in that context.
      s->item_id = g_dbus_connection_register_object(s->bus, "/StatusNotifierItem",
                                                     item->interfaces[0], &kItemVtable, s, nullptr, nullptr);
      s->menu_id = g_dbus_connection_register_object(s->bus, "/MenuBar", menu->interfaces[0],
                                                     &kMenuVtable, s, nullptr, nullptr);
    }
    // The registrations keep their own references to the interface descriptions.
    if (item) g_dbus_node_info_unref(item);
    if (menu) g_dbus_node_info_unref(menu);
    if (!s->item_id || !s->menu_id) break;
    // One fixed number per process: process 4242 asks for "org.kde.StatusNotifierItem-4242-1".
    s->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    GVariant* r = g_dbus_connection_call_sync(
        s->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", s->bus_name.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    guint32 reply = 0;
    if (r) {
      g_variant_get(r, "(u)", &reply);
      g_variant_unref(r);
    }
    // 1 means that this connection has just become the name's owner; any other answer, or none, is
    // a failure.
    if (reply != 1) break;
    // Comes last because the watcher and the desktop may read the item as soon as they hear of it,
    // so the objects and the name must already be there.
    GVariant* reg = g_dbus_connection_call_sync(
        s->bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
        g_variant_new("(s)", s->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
        nullptr);
    if (!reg) break;
    g_variant_unref(reg);
    ok = true;
  } while (false);
  g_main_context_pop_thread_default(s->context);
  if (err) g_error_free(err);
  if (!ok) {
    free_item(s);
    return nullptr;
  }
  // Starting a thread can throw; the item is then taken down as after any other failure.
  try {
    s->thread = std::thread([s] {
      g_main_context_push_thread_default(s->context);
      g_main_loop_run(s->loop);
      g_main_context_pop_thread_default(s->context);
    });
  } catch (...) {
    free_item(s);
    return nullptr;
  }
  return s;
}

// Must not be called from one of the callbacks: they run on the thread that is joined here.
void qm_status_item_destroy(qm_status_item* item) {
  if (!item) return;
  // Quit from inside the loop: a quit sent before the loop started running would be lost.
  g_main_context_invoke(
      item->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      item->loop);
  // No handler can be using the item once the thread has ended, so freeing must wait for this.
  if (item->thread.joinable()) item->thread.join();
  free_item(item);
}
