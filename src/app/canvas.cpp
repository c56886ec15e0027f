#include "app/canvas.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <new>

#include "app/shell_files.h"
#include "link/vpn.h"
#include "platform/paths.h"
#include "platform/raii.h"
#include "platform/route_monitor.h"
#include "ui/core/state_file.h"

// ----- state files -----

namespace {

std::string folder(bool (*rule)(char*, size_t)) {
  char buf[4096];
  if (!rule(buf, sizeof buf)) return {};
  return buf;
}

std::string file_in(const std::string& dir, const char* name) {
  if (dir.empty()) return {};
  // Errors ignored: a failure shows when the file itself is opened.
  qm_platform_make_dirs(dir, 0700);
  return dir + "/" + name;
}

}  // namespace

std::string qm_state_dir() { return folder(qm_platform_state_dir); }
std::string qm_config_dir() { return folder(qm_platform_config_dir); }
std::string qm_state_path(const char* name) { return file_in(qm_state_dir(), name); }
std::string qm_config_path(const char* name) { return file_in(qm_config_dir(), name); }

std::string qm_system_language() {
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(var);
    if (!v || !*v) continue;
    std::string s(v);
    size_t colon = s.find(':');
    if (colon != std::string::npos) s = s.substr(0, colon);
    if (s.empty() || s == "C" || s == "POSIX" || s.rfind("C.", 0) == 0) continue;
    return s;
  }
  return "en";
}

std::string Canvas::settingsPath() { return qm_config_path("settings.txt"); }
std::string Canvas::blocklistPath() { return qm_config_path("blocklist.txt"); }
std::string Canvas::uploadPath() { return qm_config_path("upload.txt"); }
std::string Canvas::mobileOffPath() { return qm_config_path("mobile-data-off.txt"); }

void Canvas::reportFileWhy(const std::string& why) {
  if (why.empty() || why == fileWhyShown) return;
  fileWhyShown = why;
  fprintf(stderr, "quaymarten-gui: %s\n", why.c_str());
}

// ----- notify contexts -----

struct Canvas::Notify {
  std::weak_ptr<Canvas> canvas;
  std::weak_ptr<MainQueue> queue;
  int kind = 0;
  std::weak_ptr<Notify> self;
};

std::shared_ptr<Canvas::Notify> Canvas::makeNotify(int kind) {
  auto n = std::make_shared<Notify>();
  n->canvas = weak_from_this();
  n->queue = queue;
  n->kind = kind;
  n->self = n;
  return n;
}

// Called on a worker thread. The context is alive: the canvas destroys a worker before its
// context. The posted task holds the context weakly, so news that arrives after the worker was
// destroyed (its context released) does nothing.
void Canvas::notifyThunk(void* context) {
  auto* n = static_cast<Notify*>(context);
  auto q = n->queue.lock();
  if (!q) return;
  std::weak_ptr<Notify> weak = n->self;
  q->post([weak] {
    auto ctx = weak.lock();
    if (!ctx) return;
    auto c = ctx->canvas.lock();
    if (!c) return;
    if (ctx->kind == 0 && c->notifyContext == ctx) c->downloadNews();
    if (ctx->kind == 1 && c->upNotify == ctx) c->uploadNews();
    if (ctx->kind == 2 && c->diagContext == ctx) c->diagNews();
  });
}

// ----- construction and destruction -----

namespace {

// The route monitor's context. Only the queue is locked on the monitor thread: the canvas itself
// is touched on the main thread only, so its last reference never drops on the monitor's thread.
struct RouteContext {
  std::weak_ptr<Canvas> canvas;
  std::weak_ptr<MainQueue> queue;
};

void route_report(void* context, int32_t status) {
  auto* rc = static_cast<RouteContext*>(context);
  auto q = rc->queue.lock();
  if (!q) return;
  std::weak_ptr<Canvas> w = rc->canvas;
  q->post([w, status] {
    if (auto canvas = w.lock()) canvas->setRoute(status);
  });
}

template <typename T>
T* alloc_zeroed() {
  void* p = calloc(1, sizeof(T));
  return static_cast<T*>(p);
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace

std::shared_ptr<Canvas> Canvas::create(CanvasHost* host, std::shared_ptr<MainQueue> queue) {
  std::shared_ptr<Canvas> c(new (std::nothrow) Canvas());
  if (!c) return nullptr;
  c->host = host;
  c->queue = std::move(queue);
  c->construct();
  return c;
}

void Canvas::construct() {
  frame = static_cast<qm_frame*>(malloc(sizeof(qm_frame)));
  lastFrame = static_cast<qm_frame*>(calloc(1, sizeof(qm_frame)));
  logo = qm_load_logo(&logoW, &logoH);
  qm_ui_init(&ui);
  qm_flat_raster_init(&flatRaster);
  auto* rc = new (std::nothrow) RouteContext{weak_from_this(), queue};
  if (rc) {
    routeMonitor = qm_route_monitor_start(route_report, rc);
    if (routeMonitor) routeContext_ = rc;
    else delete rc;
  }
  if (!frame) {
    failed = true;
    return;
  }
  if (!qm_observe(&registry, &observation)) {
    failed = true;
    return;
  }
  samples = 1;
  ui.vpn = qm_vpn_present();
  // The records below are read by renders and by the tab glue: every one is initialised before
  // anything is sent, and no render happens before construction has ended (`constructed`).
  qm_wlan_init(&wlan);
  qm_settings_defaults(&settings.s, qm_system_language().c_str());
  if (!qm_settings_load(&settings.s, settingsPath().c_str())) {
    reportFileWhy(qm_state_file_why());
    // The user's file is kept as it is until a setting is changed on purpose; meanwhile the
    // defaults hold, except that nothing runs at launch that the file may have switched off.
    settingsUnreadable = true;
    settings.s.check_at_launch = false;
    snprintf(settings.status, sizeof settings.status, "%s", QM_TEXT_SETTINGS_UNREADABLE);
  }
  qm::curl_global_once();
  diag = alloc_zeroed<qm_diag_view>();
  rasterDiag = alloc_zeroed<qm_diag_view>();
  traffic = alloc_zeroed<qm_traffic_view>();
  blocklist = alloc_zeroed<qm_blocklist>();
  rasterTraffic = alloc_zeroed<qm_traffic_view>();
  rasterBlocklist = alloc_zeroed<qm_blocklist>();
  browser = alloc_zeroed<qm_folder_browser>();
  rasterBrowser = alloc_zeroed<qm_folder_browser>();
  if (!diag || !rasterDiag || !traffic || !blocklist || !rasterTraffic || !rasterBlocklist ||
      !browser || !rasterBrowser) {
    failed = true;
    return;
  }
  qm_diag_view_init(diag);
  diag->vpn = ui.vpn;
  qm_traffic_init(traffic);
  blocklistUnreadable = !qm_blocklist_load(blocklist, blocklistPath().c_str());
  if (blocklistUnreadable) reportFileWhy(qm_state_file_why());
  qm_gui_upload_init(&upload);
  // A refused upload.txt is only replaced once the user changes a field it keeps (the
  // fingerprint taken at the first render); the form says so until then.
  if (!qm_gui_upload_load(&upload, uploadPath().c_str())) {
    upload.message = QM_TEXT_UPLOAD_UNREADABLE;
    reportFileWhy(qm_state_file_why());
  }
  qm_gui_download_init(&download);
  browser->scan_fn = [](qm_folder_browser*, void* ctx) {
    static_cast<Canvas*>(ctx)->beginFolderScan();
  };
  browser->scan_ctx = this;

  // Everything exists: now the steps that read the records.
  wlanRefresh();
  diagLinks();
  loadMobileOff();
  applySettings();
  qm_gui_download_inventory(&download, &observation);
  uploadLinks();
  uploadSaved = false;
  if (settings.s.check_at_launch) startUpdateCheck();
  constructed = true;
  renderFrame();
}

void Canvas::stopWorkers() {
  // A worker is stopped and joined before its notify context goes: the worker calls the notify
  // function until its last report.
  if (worker) {
    qm_gui_worker_cancel(worker);
    while (qm_gui_worker_destroy(&worker) == 5) sleep_ms(10);
    worker = nullptr;
  }
  notifyContext.reset();
  if (upWorker) qm_gui_upload_worker_destroy(&upWorker);
  upWorker = nullptr;
  upNotify.reset();
  if (diagWorker) {
    qm_diag_cancel(diagWorker);
    while (qm_diag_destroy(&diagWorker) == 5) sleep_ms(10);
    diagWorker = nullptr;
  }
  diagContext.reset();
}

Canvas::~Canvas() {
  stopWorkers();
  if (routeMonitor) qm_route_monitor_stop(routeMonitor);
  delete static_cast<RouteContext*>(routeContext_);
  // Copies of secrets that the last drawn frames held go with the canvas.
  qm_gui_upload_wipe_keys(&rasterUpload);
  qm_gui_upload_wipe_keys(&upload);
  qm_wlan_wipe_form(&rasterWlan);
  qm_wlan_wipe_form(&wlan);
  free(browser);
  free(rasterBrowser);
  free(traffic);
  free(blocklist);
  free(rasterTraffic);
  free(rasterBlocklist);
  free(diag);
  free(rasterDiag);
  free(frame);
  free(lastFrame);
  free(logo);
}

// ----- tick -----

void Canvas::refresh() {
  if (!constructed || failed || !host || !host->visible()) return;
  qm_observation next{};
  qm_snapshot acc{};
  if (!qm_observe(&registry, &next) || !qm_account(&observation, &next, &acc)) {
    failed = true;
    requestClose();
    return;
  }
  observation = next;
  snapshot = acc;
  ++samples;
  qm_speed_push(&ui.speed, &snapshot);
  ui.vpn = qm_vpn_present();
  diag->vpn = ui.vpn;
  if (ui.tab == QM_TAB_WLAN) {
    ++wlanTick;
    if (wlanTick % 4 == 0 && !wlan.busy && wlan.form == 0) wlanRefresh();
  }
  if (ui.tab == QM_TAB_TRAFFIC) {
    ++trafficTick;
    if (trafficTick % 4 == 0) trafficRefresh();
  }
  if (ui.tab == QM_TAB_DIAGNOSE || diag->report.running) diagLinks();
  qm_gui_download_inventory(&download, &observation);
  qm_gui_download_age(&download, observation.ns);
  uploadLinks();
  renderFrame();
}

uint64_t Canvas::frameHash() {
  if (hashStale && frame && renders > 0) {
    hashValue = qm_frame_hash(frame, sizeof(qm_frame));
    hashStale = false;
  }
  return hashValue;
}

void Canvas::setRoute(int32_t status) {
  ui.route = status == 1 ? QM_ROUTE_OK : status == 2 ? QM_ROUTE_NONE : QM_ROUTE_UNKNOWN;
  renderFrame();
}

void Canvas::dispatch(int32_t event, int32_t x, int32_t y) {
  if (qm_ui_dispatch(&ui, event, x, y)) renderFrame();
}

void Canvas::selectTab(int32_t tab) {
  if (qm_ui_select_tab(&ui, tab)) renderFrame();
}

bool Canvas::viewport(qm_viewport* out) {
  double w = 0, h = 0, s = 0;
  if (!out) return false;
  if (!host || !host->bounds(&w, &h, &s)) {
    memset(out, 0, sizeof(*out));
    return false;
  }
  return qm_viewport_compute(w, h, s, out);
}

// ----- render decision -----

bool Canvas::drawTab(bool graphChanged) {
  bool chooserChanged = !qm_folder_browser_equal(rasterBrowser, browser) ||
                        rasterBrowserForUpload != browserForUpload;
  switch (ui.tab) {
    case QM_TAB_DOWNLOAD:
      return graphChanged || !qm_gui_download_equal(&rasterDownload, &download) || chooserChanged;
    case QM_TAB_UPLOAD:
      return !qm_gui_upload_equal(&rasterUpload, &upload) || chooserChanged;
    case QM_TAB_WLAN:
      return !qm_wlan_view_equal(&rasterWlan, &wlan);
    case QM_TAB_TRAFFIC:
      return !qm_traffic_view_equal(rasterTraffic, traffic) ||
             !qm_blocklist_equal(rasterBlocklist, blocklist);
    case QM_TAB_DIAGNOSE:
      return !qm_diag_view_equal(rasterDiag, diag);
    case QM_TAB_SETTINGS:
      return !qm_settings_view_equal(&rasterSettings, &settings);
    default:
      return true;
  }
}

void Canvas::recordDrawn() {
  hasRasterTab = true;
  rasterTab = ui.tab;
  rasterOsk = osk;
  *rasterBrowser = *browser;
  rasterBrowserForUpload = browserForUpload;
  switch (ui.tab) {
    case QM_TAB_DOWNLOAD: rasterDownload = download; break;
    case QM_TAB_UPLOAD:
      // The copy may hold typed keys; the old copy is wiped before it is overwritten.
      qm_gui_upload_wipe_keys(&rasterUpload);
      rasterUpload = upload;
      break;
    case QM_TAB_WLAN:
      qm_wlan_wipe_form(&rasterWlan);
      rasterWlan = wlan;
      break;
    case QM_TAB_TRAFFIC:
      *rasterTraffic = *traffic;
      *rasterBlocklist = *blocklist;
      break;
    case QM_TAB_DIAGNOSE: *rasterDiag = *diag; break;
    case QM_TAB_SETTINGS: rasterSettings = settings; break;
    default: break;
  }
  // A copy of a form with typed secrets is kept only while its tab is shown.
  if (ui.tab != QM_TAB_UPLOAD) qm_gui_upload_wipe_keys(&rasterUpload);
  if (ui.tab != QM_TAB_WLAN) qm_wlan_wipe_form(&rasterWlan);
}

void Canvas::renderFrame() {
  if (!frame || failed || !constructed) return;
  if (download.mobile_off_revision != mobileOffSaved) saveMobileOff();
  if (diag->report.running) diagLinks();
  if (!upload.editing) saveUploadIfChanged();
  // The tab is noted before the refresh: the refresh renders, and must not refresh again.
  const bool toSettings = ui.tab == QM_TAB_SETTINGS && lastTab != QM_TAB_SETTINGS;
  lastTab = ui.tab;
  if (toSettings) refreshExtension();
  // A confirmed install waits for the workers; every worker's end renders, so look here.
  if (installing) maybeBeginInstall();
  if (osk.open && !isEditing()) qm_osk_close(&osk);

  qm_speed_redraw current{};
  qm_speed_redraw_capture(&ui.speed, &current);
  bool windowChanged = true;
  bool graphChanged = true;
  if (hasRasterInputs) {
    bool uiEqual = qm_ui_state_equal(&rasterUi, &ui);
    windowChanged = !uiEqual;
    graphChanged = !(uiEqual && qm_snapshot_equal(&rasterSnapshot, &snapshot) &&
                     qm_speed_redraw_equal(&rasterSpeedRedraw, &current));
  }
  uint32_t flat = qm_flat_raster_update(&flatRaster, ui.speed.pushes, graphChanged);
  rasterSnapshot = snapshot;
  rasterUi = ui;
  rasterSpeedRedraw = current;
  hasRasterInputs = true;
  if (ui.tab == QM_TAB_MONITOR && !osk.open && flat > 239) return;

  bool draw = windowChanged || !hasRasterTab || ui.tab != rasterTab ||
              !qm_osk_equal(&rasterOsk, &osk) || ui.tab == QM_TAB_MONITOR;
  if (!draw) draw = drawTab(graphChanged);
  if (!draw) return;

  qm_render_download_ui(frame, &observation, &snapshot, &ui, &download, logo, logoW, logoH);
  switch (ui.tab) {
    case QM_TAB_DOWNLOAD:
      if (browser->open && !browserForUpload) qm_render_folder_browser(frame, browser);
      break;
    case QM_TAB_UPLOAD:
      qm_render_upload(frame, &upload);
      if (browser->open && browserForUpload) qm_render_folder_browser(frame, browser);
      break;
    case QM_TAB_WLAN: qm_render_wlan(frame, &wlan); break;
    case QM_TAB_TRAFFIC: qm_render_traffic(frame, traffic, blocklist); break;
    case QM_TAB_DIAGNOSE: qm_render_diag(frame, diag); break;
    case QM_TAB_SETTINGS: qm_render_settings(frame, &settings); break;
    default: break;
  }
  qm_render_osk(frame, &osk);
  ++renders;
  recordDrawn();
  // Present only a changed picture. The bytes are compared with the last drawn ones instead of
  // hashing 3 MB per frame (the byte-serial hash alone costs more than the drawing); the hash
  // is taken when someone asks for it.
  if (!lastFrame || memcmp(lastFrame, frame, sizeof(qm_frame)) != 0) {
    if (lastFrame) memcpy(lastFrame, frame, sizeof(qm_frame));
    hashStale = true;
    if (host) host->set_needs_display();
  }
}

// ----- close protocol -----

bool Canvas::requestClose() {
  if (installing) {
    renderFrame();
    return false;
  }
  if (anyWorker()) {
    closing = true;
    if (upWorker) qm_gui_upload_worker_stop(upWorker);
    if (worker) qm_gui_worker_cancel(worker);
    // A diagnose run holds no user data: it is cancelled, and the close waits for its last
    // report like for the transfers (about a second), so the process never exits with the
    // worker inside libcurl.
    if (diagWorker) qm_diag_cancel(diagWorker);
    renderFrame();
    return false;
  }
  if (host) host->stop_loop();
  return true;
}

qm_terminate_reply Canvas::shouldTerminate() {
  if (installing) return qm_terminate_reply::cancel;
  if (anyWorker()) {
    terminating = true;
    closing = true;
    if (upWorker) qm_gui_upload_worker_stop(upWorker);
    if (worker) qm_gui_worker_cancel(worker);
    if (diagWorker) qm_diag_cancel(diagWorker);
    return qm_terminate_reply::later;
  }
  return qm_terminate_reply::now;
}

void Canvas::closeIfIdle() {
  if (!closing || anyWorker()) return;
  if (!host) return;
  if (terminating) host->reply_terminate(true);
  else host->stop_loop();
}
