// Tab glue for the download, upload and diagnose tabs: what the key and pointer commands of
// those views do, worker starts and their news, the folder chooser's background listings and
// when the phones' mobile-data list is read and saved (its file: mobile_off_file.cpp).
//
// Every worker is created together with its notify context (makeNotify(0|1|2) and
// Canvas::notifyThunk), stored in `worker`/`upWorker`/`diagWorker`; a context is released only
// after its worker was destroyed, so the worker never calls into a freed context. The news
// handlers destroy a finished worker, release its context and complete a waiting close.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "app/canvas.h"
#include "app/transfer_glue.h"
#include "app/worker_common.h"
#include "platform/xdg_paths.h"
#include "s3/s3.h"
#include "ui/core/catalog.h"
#include "ui/core/platform_texts.h"
#include "ui/core/state_file.h"

namespace {

std::atomic<qm_app_listing_hook_fn> g_listing_hook{nullptr};
std::atomic<const char*> g_download_ca{nullptr};

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// The user's "Downloads" folder, or the home directory when neither is known.
std::string downloads_dir() {
  std::string d = qm_download_dir();
  return d.empty() ? qm_home_dir() : d;
}

bool is_dir(const char* path) {
  struct stat st{};
  return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

long qm_app_utf16_units(const char* s, size_t n) {
  long units = 0;
  for (size_t i = 0; i < n;) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return -1;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return -1;
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

void qm_app_set_listing_hook(qm_app_listing_hook_fn hook) { g_listing_hook.store(hook); }
void qm_app_set_download_ca(const char* ca_file) { g_download_ca.store(ca_file); }

// ----- download tab -----

void Canvas::loadMobileOff() {
  qm_mobile_off_read(&download, mobileOffPath().c_str(), &mobileOffFile);
  reportFileWhy(qm_state_file_why());  // a refused file reads as an empty list
  mobileOffSaved = download.mobile_off_revision;  // reading is no change
}

// Marked saved only once the file is in place: a failed write is tried again at the next
// render, so a phone switched off never gets its mobile data back at the next start.
void Canvas::saveMobileOff() {
  if (qm_mobile_off_write(&download, mobileOffPath().c_str(), &mobileOffFile)) {
    mobileOffSaved = download.mobile_off_revision;
    download.mobile_off_skipped = false;  // the file no longer holds the skipped line
    download.mobile_off_cut = mobileOffFile.cut;  // what was not read is still there, unread
  } else {
    reportFileWhy(qm_state_file_why());
  }
}

void Canvas::browseFolder() {
  if (download.running) return;
  browserForUpload = false;
  std::string start = download.destination[0] ? download.destination : downloads_dir();
  qm_fb_prepare(browser, start.c_str(), qm_home_dir().c_str(), QM_FB_FOLDER);
  renderFrame();
  beginFolderScan();
}

// Lists the chooser's folder on the pool with its own copy of the path; the result lands only
// while the chooser still waits for exactly this listing (token, generation and path).
void Canvas::beginFolderScan() {
  const uint64_t token = ++browserScanToken;
  const uint32_t generation = browser->generation;
  const int32_t mode = browser->mode ? QM_FB_FILE : QM_FB_FOLDER;
  std::shared_ptr<std::string> path;
  try {
    path = std::make_shared<std::string>(browser->path);
  } catch (...) {
  }
  if (!path) {
    static const qm_fb_scan kEmpty{};
    qm_fb_apply(browser, &kEmpty);
    browser->error = ENOMEM;
    renderFrame();
    return;
  }
  std::weak_ptr<Canvas> weak = weak_from_this();
  std::weak_ptr<MainQueue> wq = queue;
  bool posted = qm_app_pool_post([weak, wq, token, generation, mode, path] {
    if (auto hook = g_listing_hook.load()) hook(path->c_str());
    std::shared_ptr<qm_fb_scan> scan(new (std::nothrow) qm_fb_scan);
    if (scan) qm_fb_scan_path(path->c_str(), mode, scan.get());
    auto q = wq.lock();
    if (!q) return;
    q->post([weak, token, generation, path, scan] {
      auto c = weak.lock();
      if (!c || !c->browser->open || c->browserScanToken != token) return;
      static const qm_fb_scan kNoMemory = [] {
        qm_fb_scan s{};
        s.error = ENOMEM;
        return s;
      }();
      bool applied = false;
      qm_fb_apply_current(c->browser, generation, path->c_str(), scan ? scan.get() : &kNoMemory,
                          &applied);
      if (applied) c->renderFrame();
    });
  });
  if (!posted) {
    static const qm_fb_scan kEmpty{};
    qm_fb_apply(browser, &kEmpty);
    browser->error = EAGAIN;
    renderFrame();
  }
}

void Canvas::folderKey(const qm_key_event& k) {
  const uint16_t c = k.key;
  if (k.modifiers & (QM_MOD_CONTROL | QM_MOD_OPTION | QM_MOD_COMMAND)) {
    if ((c == 'v' || c == 'V') && browser->naming && host) {
      std::string text = host->clipboard_text();
      qm_fb_text(browser, text.data(), text.size());
      renderFrame();
    }
    return;
  }
  int32_t key = -1;
  switch (c) {
    case QM_KEY_UP: key = QM_FB_KEY_UP; break;
    case QM_KEY_DOWN: key = QM_FB_KEY_DOWN; break;
    case QM_KEY_LEFT: key = QM_FB_KEY_LEFT; break;
    case QM_KEY_RIGHT: key = QM_FB_KEY_RIGHT; break;
    case QM_KEY_RETURN:
    case QM_KEY_ENTER:
    case QM_KEY_LINEFEED: key = QM_FB_KEY_ACTIVATE; break;
    case QM_KEY_SPACE: key = browser->naming ? -1 : QM_FB_KEY_ACTIVATE; break;
    case QM_KEY_BACKSPACE:
    case QM_KEY_DELETE: key = QM_FB_KEY_BACKSPACE; break;
    case QM_KEY_ESCAPE: key = QM_FB_KEY_ESCAPE; break;
    case QM_KEY_TAB:
    case QM_KEY_BACKTAB: key = QM_FB_KEY_TAB; break;
    case QM_KEY_PAGE_UP: key = QM_FB_KEY_PAGE_UP; break;
    case QM_KEY_PAGE_DOWN: key = QM_FB_KEY_PAGE_DOWN; break;
    default: break;
  }
  if (key >= 0) {
    folderResult(qm_fb_key_action(browser, key));
    return;
  }
  if (browser->naming && c < 0xF700 && k.text[0]) {
    qm_fb_text(browser, k.text, strnlen(k.text, sizeof k.text));
    renderFrame();
  }
}

void Canvas::folderResult(int32_t result) {
  if (browserForUpload) {
    // The chooser hands over only names the form takes (no control bytes); what the form still
    // refuses is a path one byte longer than its field, and the user is told so.
    const bool taken = result == QM_FB_CHOSEN && browser->chosen[0] &&
                       qm_gui_upload_set_source(&upload, browser->chosen);
    if (result == QM_FB_CHOSEN && browser->chosen[0] && !taken)
      upload.message = "THE PATH OF THIS FILE IS TOO LONG TO UPLOAD";
    if ((result == QM_FB_CHOSEN || result == QM_FB_CANCELLED) && !taken)
      upload.focus = QM_UP_BROWSE;
  } else if (result == QM_FB_CHOSEN || result == QM_FB_CANCELLED) {
    if (result == QM_FB_CHOSEN) qm_gui_download_set_destination(&download, browser->path);
    download.focus = QM_DL_FOCUS_DESTINATION;
  }
  renderFrame();
}

namespace {

// A plain web link into an existing folder downloads to the link's file name in it; magnet and
// torrent links keep their folder, anything else stays as typed.
void resolve_destination(qm_gui_download* v) {
  if (qm_gui_download_source(v->url) != QM_SOURCE_WEB) return;
  if (!is_dir(v->destination)) return;
  char name[256];
  qm_gui_download_file_name(v->url, name, sizeof name);
  std::string path = v->destination;
  if (path.back() != '/') path += '/';
  path += name;
  if (path.size() >= 1 && path.size() <= 4096) qm_gui_download_set_destination(v, path.c_str());
}

}  // namespace

void Canvas::downloadCommand(int32_t command) {
  if (command == QM_DL_BROWSE) {
    browseFolder();
    return;
  }
  if (command == QM_DL_STOP) {
    if (worker) qm_gui_worker_cancel(worker);
    return;
  }
  if (command != QM_DL_START || worker) return;
  if (installing) {
    snprintf(settings.status, sizeof settings.status, "%s",
             qm_tr("STOPPING TRANSFERS BEFORE INSTALLING"));
    download.error = 0;
    renderFrame();
    return;
  }
  resolve_destination(&download);
  qm_foreground_v2_config config{};
  qm_foreground_request request{};
  download.error = qm_gui_download_request(&download, &config, &request);
  if (download.error != 0) {
    qm_app_wipe(&request, sizeof request);
    renderFrame();
    return;
  }
  if (const char* ca = g_download_ca.load())
    snprintf(request.ca_file, sizeof request.ca_file, "%s", ca);
  notifyContext = makeNotify(0);
  download.have_snapshot = false;
  download.rates_valid = false;
  memset(&download.latest, 0, sizeof download.latest);
  memset(&download.torrent, 0, sizeof download.torrent);
  download.error = qm_gui_worker_start_auto(&config, &request, nullptr, notifyThunk,
                                            notifyContext.get(), &worker);
  if (download.error == 0) download.running = true;
  else notifyContext.reset();
  qm_app_wipe(&request, sizeof request);
  renderFrame();
}

void Canvas::downloadNews() {
  if (!worker) return;
  qm_gui_worker_message m{};
  if (!qm_gui_worker_take(worker, &m)) return;
  if (m.has_status) qm_gui_download_snapshot(&download, &m.status);
  if (m.is_torrent) qm_gui_download_torrent(&download, &m.torrent);
  download.error = m.result;
  if (!m.finished) {
    renderFrame();
    return;
  }
  int32_t joined = qm_gui_worker_destroy(&worker);
  if (joined != 0) {
    // The thread could not be joined: the worker stays, and a waiting quit goes on without it.
    download.error = joined;
    if (terminating && host) host->reply_terminate(true);
    else if (closing && host) host->stop_loop();
    return;
  }
  worker = nullptr;
  download.running = false;
  notifyContext.reset();
  workerEnded();
}

// ----- upload tab -----

void Canvas::uploadKey(const qm_key_event& k) {
  const uint16_t c = k.key;
  if (k.modifiers & QM_MOD_COMMAND && (c == 'o' || c == 'O')) {
    uploadCommand(QM_UP_CMD_BROWSE);
    return;
  }
  if (k.modifiers & QM_MOD_COMMAND && (c == 'v' || c == 'V')) {
    std::string text = host ? host->clipboard_text() : std::string();
    if (!text.empty() && (upload.editing || qm_gui_upload_edit(&upload)))
      qm_gui_upload_text(&upload, text.data(), text.size());
    qm_app_wipe(text.data(), text.size());  // the paste may be a key
    renderFrame();
    return;
  }
  if (k.modifiers & (QM_MOD_CONTROL | QM_MOD_OPTION | QM_MOD_COMMAND)) {
    if (host) host->unhandled_key(k);
    return;
  }
  if (c == QM_KEY_RETURN || c == QM_KEY_ENTER || c == QM_KEY_LINEFEED) {
    uploadCommand(qm_gui_upload_activate(&upload));
    return;
  }
  if (c == QM_KEY_ESCAPE) {
    qm_gui_upload_escape(&upload);
  } else if (upload.editing) {
    if (c == QM_KEY_DELETE || c == QM_KEY_BACKSPACE) qm_gui_upload_backspace(&upload);
    else if (c == QM_KEY_TAB || c == QM_KEY_BACKTAB || c >= 0xF700 || !k.text[0]) return;
    else qm_gui_upload_text(&upload, k.text, strnlen(k.text, sizeof k.text));
  } else if (c == QM_KEY_TAB || c == QM_KEY_BACKTAB) {
    qm_gui_upload_navigate(&upload, c == QM_KEY_TAB ? 1 : -1);
  } else if (c == QM_KEY_UP || c == QM_KEY_DOWN) {
    qm_gui_upload_navigate(&upload, c == QM_KEY_UP ? -1 : 1);
  } else if (c == QM_KEY_LEFT || c == QM_KEY_RIGHT) {
    qm_gui_upload_horizontal(&upload, c == QM_KEY_LEFT ? -1 : 1);
  } else if (c == QM_KEY_SPACE && !qm_gui_upload_text_field(upload.focus)) {
    uploadCommand(qm_gui_upload_activate(&upload));
    return;
  } else {
    return;
  }
  renderFrame();
}

namespace {

const char* store_message(qm_s3_store_status status) {
  switch (status) {
    case QM_S3_STORE_OK: return QM_TEXT_KEYS_SAVED;
    case QM_S3_STORE_INVALID: return "KEY PROFILE: LETTERS, DIGITS, DOT, DASH, UNDERSCORE";
    case QM_S3_STORE_DENIED: return QM_TEXT_KEYS_REFUSED;
    default: return QM_TEXT_KEYS_NOT_SAVED;
  }
}

const char* keychain_service() {
  const char* s = getenv("QUAYMARTEN_KEYCHAIN_SERVICE");
  return s && *s ? s : nullptr;
}

}  // namespace

void Canvas::uploadCommand(int32_t command) {
  auto start = [this](bool remove) {
    qm_upload_request r{};
    if (const char* msg = qm_gui_upload_request(&upload, &r)) {
      upload.message = msg;
      return;
    }
    r.delete_upload = remove;
    r.keychain_service = keychain_service();
    upNotify = makeNotify(1);
    if (qm_gui_upload_worker_start(&r, notifyThunk, upNotify.get(), &upWorker)) {
      qm_gui_upload_started(&upload, remove);
    } else {
      upWorker = nullptr;
      upNotify.reset();
      upload.message = "COULD NOT START THE UPLOAD";
    }
  };
  switch (command) {
    case QM_UP_CMD_BROWSE:
      if (upload.running) break;
      browserForUpload = true;
      qm_fb_prepare(browser, upload.source[0] ? upload.source : downloads_dir().c_str(),
                    qm_home_dir().c_str(), QM_FB_FILE);
      beginFolderScan();
      break;
    case QM_UP_CMD_START:
      if (installing) upload.message = "STOPPING TRANSFERS BEFORE INSTALLING";
      else if (!upWorker) start(false);
      break;
    case QM_UP_CMD_STOP:
      if (upWorker && !upload.aborting) {
        qm_gui_upload_worker_stop(upWorker);
        upload.stopping = true;
        upload.message = "STOPPING";
      }
      break;
    case QM_UP_CMD_DELETE:
      if (upWorker) {
        qm_gui_upload_worker_cancel(upWorker);
        upload.aborting = true;
        upload.message = "DELETING THE UPLOAD ON THE SERVER";
      } else {
        start(true);
      }
      break;
    case QM_UP_CMD_STORE_KEYS: {
      qm_s3_creds creds{};
      snprintf(creds.access_key, sizeof creds.access_key, "%s", upload.access);
      snprintf(creds.secret_key, sizeof creds.secret_key, "%s", upload.secret);
      qm_s3_store_status st = QM_S3_STORE_INVALID;
      if (qm_s3_profile_valid(upload.profile))
        st = qm_s3_store_set(keychain_service(), upload.profile, &creds);
      qm_s3_creds_wipe(&creds);
      if (st == QM_S3_STORE_OK) qm_gui_upload_close_keys(&upload);
      upload.message = store_message(st);
      break;
    }
    default: break;
  }
  renderFrame();
}

void Canvas::uploadLinks() {
  qm_gui_upload_inventory(&upload, &observation);
  for (uint64_t i = 0; i < upload.link_count && i < QM_GUI_UPLOAD_LINKS; ++i)
    upload.links[i].mobile_off = qm_gui_download_mobile_off(&download, upload.links[i].name);
}

namespace {

// FNV-1a over exactly the fields "upload.txt" holds.
uint64_t upload_fingerprint(const qm_gui_upload& u) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](const char* s, size_t cap) {
    for (size_t i = 0; i < cap && s[i]; ++i) {
      h ^= static_cast<unsigned char>(s[i]);
      h *= 0x100000001b3ull;
    }
    h ^= 0xFF;
    h *= 0x100000001b3ull;
  };
  mix(u.endpoint, sizeof u.endpoint);
  mix(u.region, sizeof u.region);
  mix(u.bucket, sizeof u.bucket);
  mix(u.profile, sizeof u.profile);
  if (u.link >= 1 && u.link <= u.link_count && u.link <= QM_GUI_UPLOAD_LINKS)
    mix(u.links[u.link - 1].name, sizeof u.links[0].name);
  else
    mix(u.link_name, sizeof u.link_name);
  return h;
}

}  // namespace

void Canvas::saveUploadIfChanged() {
  const uint64_t fp = upload_fingerprint(upload);
  if (fp == uploadSaved) return;
  if (uploadSaved == 0) {  // the form as loaded at start-up
    uploadSaved = fp;
    return;
  }
  if (!qm_gui_upload_save(&upload, uploadPath().c_str())) {
    reportFileWhy(qm_state_file_why());
    return;
  }
  uploadSaved = fp;
  if (upload.message == QM_TEXT_UPLOAD_UNREADABLE) upload.message = nullptr;  // replaced now
}

void Canvas::uploadNews() {
  if (!upWorker) return;
  qm_gui_upload_worker_message m{};
  bool finished = false;
  // Several notifications may be queued; the first drains everything, the rest only render.
  while (!finished && qm_gui_upload_worker_take(upWorker, &m)) {
    if (m.has_progress) qm_gui_upload_progress(&upload, m.done, m.total, monotonic_ns());
    if (m.finished) {
      qm_gui_upload_finished(&upload, m.outcome, m.http, m.journal_kept, m.resumed);
      finished = true;
    }
  }
  if (!finished) {
    renderFrame();
    return;
  }
  qm_gui_upload_worker_destroy(&upWorker);
  upWorker = nullptr;
  upNotify.reset();
  uploadLinks();
  workerEnded();
}

// ----- diagnose tab -----

void Canvas::diagKey(uint16_t c) {
  int32_t key = -1;
  switch (c) {
    case QM_KEY_UP: key = QM_DIAG_KEY_UP; break;
    case QM_KEY_DOWN: key = QM_DIAG_KEY_DOWN; break;
    case QM_KEY_LEFT: key = QM_DIAG_KEY_LEFT; break;
    case QM_KEY_RIGHT: key = QM_DIAG_KEY_RIGHT; break;
    case QM_KEY_RETURN:
    case QM_KEY_ENTER:
    case QM_KEY_LINEFEED:
    case QM_KEY_SPACE: key = QM_DIAG_KEY_ACTIVATE; break;
    case QM_KEY_ESCAPE: key = QM_DIAG_KEY_ESCAPE; break;
    default: break;
  }
  if (key >= 0) diagCommand(qm_diag_key_action(diag, key));
}

void Canvas::diagCommand(int32_t command) {
  if (command == QM_DIAG_START && !diagWorker && !installing) {
    if (updateRunning) {
      diagQueued = true;  // the check's end starts it
      renderFrame();
      return;
    }
    diagQueued = false;
    bool go = true;
    if (diag->action == QM_DIAG_ONE_LINK && diag->action_link < diag->report.count) {
      // Links may have moved since the press: follow the interface by name.
      char name[32] = {};
      snprintf(name, sizeof name, "%s", diag->report.links[diag->action_link].name);
      diagLinks();
      if (name[0]) {
        go = false;
        for (uint64_t i = 0; i < diag->report.count && i < QM_DIAG_LINKS; ++i) {
          if (strcmp(diag->report.links[i].name, name) == 0) {
            diag->action_link = i;
            go = true;
          }
        }
      }
    } else {
      diagLinks();
    }
    if (go) {
      diagContext = makeNotify(2);
      if (qm_diag_start(diag->report.links, diag->report.count, diag->action, diag->action_link,
                        notifyThunk, diagContext.get(), &diagWorker) == 0) {
        diag->report.running = true;
      } else {
        diagWorker = nullptr;
        diagContext.reset();
      }
    }
  } else if (command == QM_DIAG_STOP && diagWorker) {
    qm_diag_cancel(diagWorker);
  } else if (command == QM_DIAG_COPY_LOG && host) {
    char* buffer = static_cast<char*>(malloc(8193));
    if (buffer) {
      size_t n = qm_diag_log_text(diag, buffer, 8193);
      std::string text(buffer, n < 8193 ? n : 8192);
      if (qm_app_utf16_units(text.data(), text.size()) < 0) text.clear();
      host->set_clipboard_text(text);
      free(buffer);
    }
  }
  renderFrame();
}

// The diagnose tab's links: at most four physical links that are up, running and addressed. A
// phone link may use mobile data unless the user switched that off on the download tab. While a
// test runs the list stays, but a phone that lost that consent (or vanished) stops the test.
void Canvas::diagLinks() {
  qm_diag_link links[QM_DIAG_LINKS]{};
  size_t n = 0;
  for (uint64_t i = 0; i < observation.count && i < 32 && n < QM_DIAG_LINKS; ++i) {
    const qm_observation_path& p = observation.paths[i];
    if (!p.physical || !p.up || !p.running || !(p.ipv4 || p.ipv6)) continue;
    bool off = qm_gui_download_mobile_off(&download, p.name);
    for (uint64_t r = 0; r < download.count && r < QM_GUI_DOWNLOAD_ROWS; ++r) {
      const qm_gui_download_path& row = download.paths[r];
      if (strcmp(row.path.name, p.name) == 0 && row.mobile && !row.cellular_allowed) off = true;
    }
    qm_diag_link_from_path(&p, true, off, &links[n++]);
  }
  if (!diag->report.running) {
    qm_diag_set_links(diag, links, n);
    return;
  }
  for (uint64_t i = 0; i < diag->report.count && i < QM_DIAG_LINKS; ++i) {
    const qm_diag_link& running = diag->report.links[i];
    if (!running.mobile || !running.mobile_allowed) continue;
    const qm_diag_link* last = nullptr;
    for (size_t j = 0; j < n; ++j)
      if (strcmp(links[j].name, running.name) == 0) last = &links[j];
    if ((!last || !last->mobile_allowed) && diagWorker) qm_diag_cancel(diagWorker);
  }
}

void Canvas::diagNews() {
  if (!diagWorker) return;
  qm_diag_take(diagWorker, &diag->report);
  if (diag->report.running || qm_diag_destroy(&diagWorker) != 0) {
    renderFrame();
    closeIfIdle();
    return;
  }
  diagWorker = nullptr;
  diagContext.reset();
  // An update check asked for during the test waited for its end.
  if (settings.update == QM_UPDATE_UI_WAITING && !closing && !installing) startUpdateCheck();
  workerEnded();
}

// After a download, upload or diagnose run ends: a waiting quit goes on, else a confirmed
// install begins once the last one is gone.
void Canvas::workerEnded() {
  if (closing) {
    closeIfIdle();
    return;
  }
  if (installing) maybeBeginInstall();
  renderFrame();
}
