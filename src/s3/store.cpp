// Named credential profiles in the user's keyring: one item per service and profile holding the
// credentials text. The text lives only in buffers wiped right after use.
#include <stdio.h>
#include <string.h>

#include "platform/keyring.h"
#include "s3/s3.h"

using qm::platform::keyring;
using qm::platform::keyring_status;

namespace {

// Stores, fetches and deletes encoded credentials through the platform keyring. Each operation
// checks the profile name, then that the keyring is available, and translates the keyring's answer
// with map.
constexpr const char* kDefaultService = QM_S3_DEFAULT_SERVICE;

qm_s3_store_status map(keyring_status st) {
  switch (st) {
    case keyring_status::ok: return QM_S3_STORE_OK;
    case keyring_status::not_found: return QM_S3_STORE_NOT_FOUND;
    case keyring_status::unavailable: return QM_S3_STORE_UNAVAILABLE;
    case keyring_status::denied: return QM_S3_STORE_DENIED;
    // Leaves the switch to share the final return, which also catches a value outside the listed
    // ones.
    case keyring_status::error: break;
  }
  return QM_S3_STORE_ERROR;
}

// Null and empty both select the default, so get, set and delete address the same item for either.
const char* svc(const char* service) { return service && *service ? service : kDefaultService; }

}  // namespace

bool qm_s3_store_available(void) { return keyring().available(); }

qm_s3_store_status qm_s3_store_get(const char* service, const char* profile, qm_s3_creds* creds) {
  if (!creds) return QM_S3_STORE_INVALID;
  // Cleared before the first check that can fail, so old credentials do not survive a failed
  // lookup.
  qm_s3_creds_wipe(creds);
  if (!qm_s3_profile_valid(profile)) return QM_S3_STORE_INVALID;
  if (!keyring().available()) return QM_S3_STORE_UNAVAILABLE;
  char buf[4096];
  size_t len = 0;
  // Offers 4,095 bytes, the same limit the length check below applies before decoding.
  keyring_status st = keyring().lookup(svc(service), profile, buf, sizeof buf - 1, &len);
  qm_s3_store_status rc = map(st);
  if (rc == QM_S3_STORE_OK) {
    if (len < 1 || len > 4095)
      rc = QM_S3_STORE_ERROR;
    else if (!qm_s3_creds_decode(buf, len, creds))
      rc = QM_S3_STORE_INVALID;
  }
  qm_wipe(buf, sizeof buf);
  // A failed decode may have filled some fields, so the caller gets either complete credentials or
  // a wiped structure.
  if (rc != QM_S3_STORE_OK) qm_s3_creds_wipe(creds);
  return rc;
}

qm_s3_store_status qm_s3_store_set(const char* service, const char* profile,
                                   const qm_s3_creds* creds) {
  if (!qm_s3_profile_valid(profile) || !creds) return QM_S3_STORE_INVALID;
  char buf[2400];
  size_t len = qm_s3_creds_encode(creds, buf, sizeof buf);
  if (len == 0) return QM_S3_STORE_INVALID;
  if (!keyring().available()) {
    qm_wipe(buf, sizeof buf);
    return QM_S3_STORE_UNAVAILABLE;
  }
  // Updating first replaces an existing item; one is added just when none was found. Other errors
  // skip the add and are returned.
  keyring_status st = keyring().update(svc(service), profile, buf, len);
  if (st == keyring_status::not_found) {
    char label[96];
    // A long profile name is cut to fit the label. The lookup uses the full name, so this affects
    // the display text alone.
    snprintf(label, sizeof label, "Quaymarten S3 (%s)", profile);
    st = keyring().add(svc(service), profile, label, buf, len);
  }
  qm_wipe(buf, sizeof buf);
  return map(st);
}

qm_s3_store_status qm_s3_store_delete(const char* service, const char* profile) {
  if (!qm_s3_profile_valid(profile)) return QM_S3_STORE_INVALID;
  if (!keyring().available()) return QM_S3_STORE_UNAVAILABLE;
  // Deleting a missing profile reports not found rather than success.
  return map(keyring().remove(svc(service), profile));
}
