// The keyring on Linux: the Secret Service (gnome-keyring, KeePassXC, ...) through libsecret.
// Items use one schema with the string attributes "service" and "account"; look-ups ignore the
// schema name so that items made by other tools with the same attributes are found too. No
// unlock prompt is ever raised: a locked item or collection answers "denied".
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "platform/keyring.h"

namespace qm::platform {
namespace {

// Looks up, stores and deletes secrets over the session bus with blocking libsecret calls. Each
// operation opens the service through service_open, which first checks that a bus and a secret
// service can be reached, and drops its reference before returning. Lookup, update and remove go
// through find, which turns absent and locked items into statuses; add stores directly. GLib
// errors become keyring statuses in map_error. The only state kept between calls here is this
// constant schema and the atomic pointer to an installed replacement table.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x;
    // Zeroing the whole struct leaves a null name after the second attribute, which is how
    // libsecret finds the end of the list.
    memset(&x, 0, sizeof x);
    x.name = "com.quaymarten.S3Profile";
    x.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    x.attributes[0].name = "service";
    x.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    x.attributes[1].name = "account";
    x.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return x;
  }();
  return &s;
}

// Owners for the GLib objects of one call.
struct err_owner {
  GError* e = nullptr;
  ~err_owner() {
    if (e) g_error_free(e);
  }
};
// The table is made without destroy functions and borrows its strings, so service and account must
// outlive this object.
struct attrs_owner {
  GHashTable* t;
  attrs_owner(const char* service, const char* account)
      : t(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(service));
    g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>(account));
  }
  ~attrs_owner() { g_hash_table_unref(t); }
};
// An empty list is a null pointer, which g_list_free_full accepts, so the owner needs no check
// when a search found nothing.
struct items_owner {
  GList* l = nullptr;
  ~items_owner() { g_list_free_full(l, g_object_unref); }
};

// Sorts a failure into what a caller can act on: denied for a locked item or a cancelled
// operation, unavailable when nobody on the bus owns or can provide the service name, error for
// the rest, including a call that failed without setting an error.
keyring_status map_error(const GError* e) {
  if (!e) return keyring_status::error;
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) return keyring_status::denied;
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return keyring_status::denied;
  if (e->domain == G_DBUS_ERROR &&
      (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return keyring_status::unavailable;
  return keyring_status::error;
}

// A session bus address exists: set explicitly, or the per-user socket. Without one GLib would
// try to autolaunch a bus, which a headless caller must not do.
bool bus_address_known() {
  const char* a = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (a && *a) return true;
  const char* rt = getenv("XDG_RUNTIME_DIR");
  if (!rt || !*rt) return false;
  std::string p = std::string(rt) + "/bus";
  struct stat st;
  // With XDG_RUNTIME_DIR=/run/user/1000 this tests /run/user/1000/bus; a plain file or folder of
  // that name does not count.
  return stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Asks the bus daemon itself about a name. ListActivatableNames takes no argument and returns an
// array to search, while any other method is called with the name and must return one boolean. A
// failed call, or no answer within 5000 ms, counts as false.
bool bus_has(GDBusConnection* bus, const char* method, const char* name) {
  err_owner err;
  bool is_list = strcmp(method, "ListActivatableNames") == 0;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      is_list ? nullptr : g_variant_new("(s)", name),
      is_list ? G_VARIANT_TYPE("(as)") : G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &err.e);
  if (!r) return false;
  bool found = false;
  if (is_list) {
    GVariantIter* it = nullptr;
    const char* n = nullptr;
    g_variant_get(r, "(as)", &it);
    // "&s" lends a pointer into the reply instead of copying, so n needs no free but is valid only
    // until r is released below.
    while (g_variant_iter_next(it, "&s", &n))
      if (strcmp(n, name) == 0) found = true;
    g_variant_iter_free(it);
  } else {
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    found = b;
  }
  g_variant_unref(r);
  return found;
}

bool ss_available() {
  if (!bus_address_known()) return false;
  err_owner err;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
  if (!bus) return false;
  // A service that is not running yet still counts when the bus can start it on demand, hence the
  // second question.
  bool ok = bus_has(bus, "NameHasOwner", "org.freedesktop.secrets") ||
            bus_has(bus, "ListActivatableNames", "org.freedesktop.secrets");
  g_object_unref(bus);
  return ok;
}

// Opens the service with a transport session, so secrets cross the bus encrypted.
SecretService* service_open(keyring_status* st) {
  if (!ss_available()) {
    *st = keyring_status::unavailable;
    return nullptr;
  }
  err_owner err;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.e);
  if (!s) *st = map_error(err.e);
  return s;
}

// Without SECRET_SEARCH_ALL libsecret returns just the first match, so callers use the head of the
// list. Without SECRET_SEARCH_UNLOCK a locked item is returned still locked, which is why it is
// tested here. On ok, out->l is not empty; load is needed only by a caller that reads the secret.
keyring_status find(SecretService* s, const char* service, const char* account, bool load,
                    items_owner* out) {
  attrs_owner attrs(service, account);
  err_owner err;
  int flags = load ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE;
  out->l = secret_service_search_sync(s, schema(), attrs.t, SecretSearchFlags(flags), nullptr,
                                      &err.e);
  if (err.e) return map_error(err.e);
  if (!out->l) return keyring_status::not_found;
  if (secret_item_get_locked(SECRET_ITEM(out->l->data))) return keyring_status::denied;
  return keyring_status::ok;
}

keyring_status ss_lookup(const char* service, const char* account, char* out, size_t cap,
                         size_t* len) {
  keyring_status st = keyring_status::ok;
  SecretService* s = service_open(&st);
  if (!s) return st;
  items_owner items;
  st = find(s, service, account, true, &items);
  if (st == keyring_status::ok) {
    SecretValue* v = secret_item_get_secret(SECRET_ITEM(items.l->data));
    // An item whose secret was not loaded has no value to give, even though the search itself
    // succeeded.
    if (!v) {
      st = keyring_status::error;
    } else {
      gsize n = 0;
      const gchar* d = secret_value_get(v, &n);
      *len = n;
      // A secret longer than cap is not truncated: with n 40 and cap 32 the status is ok, *len is
      // 40 and out is untouched, so the caller must compare *len with cap.
      if (n <= cap) memcpy(out, d, n);
      secret_value_unref(v);  // libsecret keeps values in wiped secure memory
    }
  }
  g_object_unref(s);
  return st;
}

keyring_status ss_update(const char* service, const char* account, const char* data,
                         size_t len) {
  keyring_status st = keyring_status::ok;
  SecretService* s = service_open(&st);
  if (!s) return st;
  items_owner items;
  st = find(s, service, account, false, &items);
  if (st == keyring_status::ok) {
    // The length is passed explicitly, so data needs no terminating NUL and may contain zero
    // bytes.
    SecretValue* v = secret_value_new(data, gssize(len), "text/plain");
    err_owner err;
    // Changes only the secret of the item found; its label and attributes stay as they were.
    if (!secret_item_set_secret_sync(SECRET_ITEM(items.l->data), v, nullptr, &err.e))
      st = map_error(err.e);
    secret_value_unref(v);
  }
  g_object_unref(s);
  return st;
}

keyring_status ss_add(const char* service, const char* account, const char* label,
                      const char* data, size_t len) {
  keyring_status st = keyring_status::ok;
  SecretService* s = service_open(&st);
  if (!s) return st;
  attrs_owner attrs(service, account);
  SecretValue* v = secret_value_new(data, gssize(len), "text/plain");
  err_owner err;
  // libsecret updates an item in the collection that already has these attributes, so adding twice
  // replaces the label and secret.
  if (!secret_service_store_sync(s, schema(), attrs.t, SECRET_COLLECTION_DEFAULT, label, v,
                                 nullptr, &err.e))
    st = map_error(err.e);
  secret_value_unref(v);
  g_object_unref(s);
  return st;
}

keyring_status ss_remove(const char* service, const char* account) {
  keyring_status st = keyring_status::ok;
  SecretService* s = service_open(&st);
  if (!s) return st;
  // A locked item is not deleted (and would look absent): answer denied for it.
  items_owner items;
  st = find(s, service, account, false, &items);
  if (st != keyring_status::ok) {
    g_object_unref(s);
    return st;
  }
  attrs_owner attrs(service, account);
  err_owner err;
  // Deletes by attributes rather than through the item found above, so an item that vanished
  // between the two calls yields false without an error and is answered as not_found.
  gboolean removed = secret_service_clear_sync(s, schema(), attrs.t, nullptr, &err.e);
  if (err.e)
    st = map_error(err.e);
  else if (!removed)
    st = keyring_status::not_found;
  g_object_unref(s);
  return st;
}

const keyring_ops secret_service_ops = {ss_available, ss_lookup, ss_update, ss_add, ss_remove};
std::atomic<const keyring_ops*> installed{nullptr};

}  // namespace

const keyring_ops& keyring() {
  // Loaded once into a local, so the test and the use see the same table even if another thread
  // installs one meanwhile.
  const keyring_ops* o = installed.load();
  return o ? *o : secret_service_ops;
}

}  // namespace qm::platform

// Keeps the pointer, not a copy, so ops must outlive its use; null brings back the Secret Service
// table.
void qm_platform_set_keyring(const qm::platform::keyring_ops* ops) {
  qm::platform::installed.store(ops);
}
