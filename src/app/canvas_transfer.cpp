// Tab glue for the download, upload and diagnose tabs: what the key and pointer commands of
// those views do, worker starts and their news. The view-level parts (keys that only move the
// focus or edit text) are complete; starting transfers, the folder chooser's scans, the
// mobile-data file and the diagnose runs are the seams the tab glue fills in.
//
// Every worker must be created together with its notify context (makeNotify(0|1|2) and
// Canvas::notifyThunk), stored in `worker`/`upWorker`/`diagWorker`; the news handlers below
// destroy a finished worker, release its context and complete a waiting close.
#include <string.h>

#include "app/canvas.h"

void Canvas::downloadCommand(int32_t command) {
  if (command == QM_DL_STOP && worker) qm_gui_worker_cancel(worker);
  if (command == QM_DL_BROWSE) browseFolder();
  // QM_DL_START: the download glue builds the request and starts the worker.
}

void Canvas::browseFolder() {}
void Canvas::folderKey(const qm_key_event& key) { (void)key; }
void Canvas::folderResult(int32_t result) {
  (void)result;
  renderFrame();
}
void Canvas::beginFolderScan() {}
void Canvas::loadMobileOff() { mobileOffSaved = download.mobile_off_revision; }
void Canvas::saveMobileOff() { mobileOffSaved = download.mobile_off_revision; }

void Canvas::uploadKey(const qm_key_event& k) {
  uint16_t c = k.key;
  if (k.modifiers & (QM_MOD_CONTROL | QM_MOD_OPTION | QM_MOD_COMMAND)) {
    if (host) host->unhandled_key(k);
    return;
  }
  if (c == QM_KEY_ESCAPE) qm_gui_upload_escape(&upload);
  else if (c == QM_KEY_RETURN || c == QM_KEY_ENTER || c == QM_KEY_LINEFEED)
    uploadCommand(qm_gui_upload_activate(&upload));
  else if (upload.editing && (c == QM_KEY_DELETE || c == QM_KEY_BACKSPACE))
    qm_gui_upload_backspace(&upload);
  else if (upload.editing && c < 0xF700 && c != QM_KEY_TAB && k.text[0])
    qm_gui_upload_text(&upload, k.text, strlen(k.text));
  else if (c == QM_KEY_UP || c == QM_KEY_DOWN || c == QM_KEY_TAB)
    qm_gui_upload_navigate(&upload, c == QM_KEY_UP ? -1 : 1);
  else if (c == QM_KEY_LEFT || c == QM_KEY_RIGHT)
    qm_gui_upload_horizontal(&upload, c == QM_KEY_LEFT ? -1 : 1);
  else if (c == QM_KEY_SPACE)
    uploadCommand(qm_gui_upload_activate(&upload));
  renderFrame();
}

void Canvas::uploadCommand(int32_t command) {
  if (command == QM_UP_CMD_STOP && upWorker) qm_gui_upload_worker_stop(upWorker);
  // Start, delete, browse and key storage: the upload glue.
}

void Canvas::uploadLinks() { qm_gui_upload_inventory(&upload, &observation); }
void Canvas::saveUploadIfChanged() {}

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
  renderFrame();
}

void Canvas::diagCommand(int32_t command) {
  if (command == QM_DIAG_STOP && diagWorker) qm_diag_cancel(diagWorker);
  // Start and copy-log: the diagnose glue.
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

void Canvas::downloadNews() {
  if (!worker) return;
  qm_gui_worker_message m{};
  if (!qm_gui_worker_take(worker, &m)) return;
  if (m.has_status) qm_gui_download_snapshot(&download, &m.status);
  if (m.is_torrent) qm_gui_download_torrent(&download, &m.torrent);
  if (m.finished && qm_gui_worker_destroy(&worker) == 0) {
    worker = nullptr;
    notifyContext.reset();
    download.running = false;
  }
  renderFrame();
  closeIfIdle();
}

void Canvas::uploadNews() {
  if (!upWorker) return;
  qm_gui_upload_worker_message m{};
  if (!qm_gui_upload_worker_take(upWorker, &m)) return;
  if (m.has_progress) qm_gui_upload_progress(&upload, m.done, m.total, observation.ns);
  if (m.finished) {
    qm_gui_upload_finished(&upload, m.outcome, m.http, m.journal_kept, m.resumed);
    qm_gui_upload_worker_destroy(&upWorker);
    upWorker = nullptr;
    upNotify.reset();
  }
  renderFrame();
  closeIfIdle();
}

void Canvas::diagNews() {
  if (!diagWorker) return;
  qm_diag_take(diagWorker, &diag->report);
  if (!diag->report.running && qm_diag_destroy(&diagWorker) == 0) {
    diagWorker = nullptr;
    diagContext.reset();
  }
  renderFrame();
  closeIfIdle();
}
