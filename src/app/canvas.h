// The desktop window's one content view: it owns the 1040 x 760 frame, the link observation,
// the window-wide UI state and the view record of every tab and overlay, keeps them current on
// a 0.25 s tick, decides after every change whether a new frame must be drawn, and routes keys,
// pointer and game-controller input to the tabs.
//
// How the pieces are split (one file each):
//   canvas.cpp           construction, destruction, tick, render decision, close protocol
//   canvas_input.cpp     keys, pointer, wheel, on-screen keyboard, game controllers
//   canvas_transfer.cpp  download, upload and diagnose tab glue (worker start, news, commands)
//   canvas_system.cpp    state, threads and provider-host runs the three tabs below share
//   canvas_wlan.cpp      Wi-Fi tab glue
//   canvas_traffic.cpp   traffic tab glue (connections, blocklist)
//   canvas_settings.cpp  settings tab glue (extension, login item, update)
// The tab glue methods are declared below under "Tab glue"; every one of them ends by asking
// for a render (`renderFrame`) when it changed something. Nothing here knows about SDL: the
// window is reached only through `CanvasHost`, so tests drive a canvas with a fake host.
//
// Everything runs on the main thread. Workers report through small notify contexts that hold
// the canvas weakly and post to the main queue, so a report that arrives late does nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "app/gui_worker.h"
#include "app/diag.h"
#include "app/task_queue.h"
#include "app/transfer_glue.h"
#include "app/viewport.h"
#include "link/accounting.h"
#include "link/observation.h"
#include "ui/traffic/blocklist.h"
#include "ui/chooser/chooser.h"
#include "ui/diagnose/diagnose.h"
#include "ui/download/download.h"
#include "ui/core/frame.h"
#include "ui/osk/osk.h"
#include "ui/settings/settings.h"
#include "ui/traffic/traffic.h"
#include "ui/core/ui_state.h"
#include "ui/upload/upload.h"
#include "ui/core/widgets.h"
#include "ui/wlan/wlan.h"

struct qm_route_monitor;
struct CanvasSystem;

// Key characters: the first UTF-16 unit of the key's characters ignoring modifiers.
enum qm_key_char : uint16_t {
  QM_KEY_ENTER = 0x03,
  QM_KEY_BACKSPACE = 0x08,
  QM_KEY_TAB = 0x09,
  QM_KEY_LINEFEED = 0x0A,
  QM_KEY_RETURN = 0x0D,
  QM_KEY_BACKTAB = 0x19,
  QM_KEY_ESCAPE = 0x1B,
  QM_KEY_SPACE = 0x20,
  QM_KEY_DELETE = 0x7F,
  QM_KEY_UP = 0xF700,
  QM_KEY_DOWN = 0xF701,
  QM_KEY_LEFT = 0xF702,
  QM_KEY_RIGHT = 0xF703,
  QM_KEY_PAGE_UP = 0xF72C,
  QM_KEY_PAGE_DOWN = 0xF72D,
};

enum qm_key_modifier : uint32_t {
  QM_MOD_SHIFT = 1,
  QM_MOD_CONTROL = 2,
  QM_MOD_OPTION = 4,
  QM_MOD_COMMAND = 8,  // Ctrl or Super on this platform
};

// One key press as the canvas sees it.
struct qm_key_event {
  uint16_t key;        // qm_key_char or a character below 0xF700; 0 when there is none
  uint32_t modifiers;  // qm_key_modifier bits
  char text[32];       // typed characters, UTF-8, modifiers applied; empty when none
};

// Game-controller buttons.
enum qm_controller_button : int32_t {
  QM_PAD_UP = 0,
  QM_PAD_DOWN = 1,
  QM_PAD_LEFT = 2,
  QM_PAD_RIGHT = 3,
  QM_PAD_A = 4,
  QM_PAD_B = 5,
  QM_PAD_X = 6,
  QM_PAD_Y = 7,
  QM_PAD_LEFT_SHOULDER = 8,
  QM_PAD_RIGHT_SHOULDER = 9,
};

// The window around the canvas. The SDL shell implements it; tests use a fake.
class CanvasHost {
 public:
  virtual ~CanvasHost() = default;
  // Visible, not minimised, application not hidden: the tick runs only then.
  virtual bool visible() = 0;
  // The view's size in points and device pixels per point; false when there is no window.
  virtual bool bounds(double* width_pt, double* height_pt, double* scale) = 0;
  // The picture changed: present it again.
  virtual void set_needs_display() = 0;
  // The quit key: ask the application to terminate (its terminate path decides).
  virtual void terminate() = 0;
  // Command-W: press the window's close button.
  virtual void close_window() = 0;
  // Stop the event loop; the run ends in place with its summary line.
  virtual void stop_loop() = 0;
  // The answer to a terminate request that waited for the workers.
  virtual void reply_terminate(bool terminate) = 0;
  // Plain text of the clipboard; empty when there is none.
  virtual std::string clipboard_text() = 0;
  // Replaces the clipboard's content with plain text.
  virtual void set_clipboard_text(const std::string& text) = 0;
  // A key nobody took (the base view's handling).
  virtual void unhandled_key(const qm_key_event& key) = 0;
  // The user asks the window to restart into the version now installed (the header's notice).
  virtual void restart_for_update() {}
};

enum class qm_terminate_reply { now, later, cancel };

class Canvas : public std::enable_shared_from_this<Canvas> {
 public:
  // Builds the canvas; `failed` tells whether it can be used. Never null unless out of memory.
  static std::shared_ptr<Canvas> create(CanvasHost* host, std::shared_ptr<MainQueue> queue);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // ----- frame pipeline (canvas.cpp) -----
  void refresh();      // one tick
  void renderFrame();  // one render request
  // Letterbox geometry of the host's current bounds.
  bool viewport(qm_viewport* out);
  void dispatch(int32_t event, int32_t x, int32_t y);
  void selectTab(int32_t tab);
  // The route monitor's report (main thread).
  void setRoute(int32_t status);
  std::string settingsPath();
  std::string blocklistPath();
  std::string uploadPath();
  std::string mobileOffPath();
  // Prints why a state file was refused or could not be saved (qm_state_file_why) on standard
  // error, once for each new reason: saves that are tried again at every render say it once.
  void reportFileWhy(const std::string& why);

  // ----- close protocol (canvas.cpp) -----
  // YES (true) when it stopped the event loop at once.
  bool requestClose();
  qm_terminate_reply shouldTerminate();
  void closeIfIdle();
  bool anyWorker() const { return worker || upWorker || diagWorker; }

  // ----- input (canvas_input.cpp) -----
  void keyDown(const qm_key_event& key);
  void focusChanged(bool in);
  bool modalOpen() const;
  bool contentAtTop() const;
  bool isEditing() const;
  // Pointer positions are view coordinates in points, origin top left.
  void mouseDown(double x_pt, double y_pt, int32_t clicks);
  void mouseDragged(double dx_pt, double dy_pt);
  void mouseUp();
  void scrollWheel(double delta_y);
  void contentPress(int32_t x, int32_t y, int32_t clicks);
  void sendKey(uint16_t key, const char* characters, uint32_t modifiers);
  void oskOutput(qm_osk_output output);
  void controllerButton(int32_t button);

  // ----- Tab glue: download, upload, diagnose (canvas_transfer.cpp) -----
  void downloadCommand(int32_t command);
  void browseFolder();
  void folderKey(const qm_key_event& key);
  void folderResult(int32_t result);
  void beginFolderScan();
  void loadMobileOff();
  void saveMobileOff();
  void uploadKey(const qm_key_event& key);
  void uploadCommand(int32_t command);
  void uploadLinks();
  void saveUploadIfChanged();
  void diagKey(uint16_t key);
  void diagCommand(int32_t command);
  void diagLinks();
  // Worker news, posted to the main queue by the notify contexts.
  void downloadNews();
  void uploadNews();
  void diagNews();

  // ----- Tab glue: Wi-Fi, traffic, settings (canvas_wlan, canvas_traffic, canvas_settings) -----
  void wlanRefresh();
  void wlanKey(const qm_key_event& key);
  void wlanCommand(int32_t command);
  void trafficRefresh();
  void trafficKey(const qm_key_event& key);
  void trafficCommand(int32_t command);
  void settingsKey(uint16_t key);
  void settingsCommand(int32_t command);
  void applySettings();
  void refreshExtension();
  void startUpdateCheck();
  void refreshLogin();
  void startActivation();
  void installUpdate();
  void maybeBeginInstall();  // the transfer glue sends it when a worker ends
  void workerEnded();
  void beginInstall();
  void wlanDone(const std::string& message, bool error);
  void wlanPortalCheck();
  // The glue's own state (threads, caches, the provider-host guard); made on first use.
  CanvasSystem& sys();
  std::shared_ptr<CanvasSystem> system;

  // ----- state (public so the tab glue and tests reach it; main thread only) -----
  CanvasHost* host = nullptr;
  std::shared_ptr<MainQueue> queue;

  // Frame pipeline.
  qm_frame* frame = nullptr;
  qm_logo* logo = nullptr;
  uint32_t logoW = 0;
  uint32_t logoH = 0;
  qm_observation_registry registry{};
  qm_observation observation{};
  qm_snapshot snapshot{};
  qm_ui_state ui{};
  uint32_t samples = 0;
  uint32_t frames = 0;  // presentations (counted by the shell's present)
  // qm_frame_hash of the last rendered frame; 0 before the first.
  uint64_t frameHash();
  qm_frame* lastFrame = nullptr;  // the bytes of the last rendered frame
  bool hashStale = false;
  uint64_t hashValue = 0;
  bool failed = false;
  bool constructed = false;  // no render before construction has ended
  qm_route_monitor* routeMonitor = nullptr;
  int32_t lastTab = 0;
  uint32_t wlanTick = 0;
  uint32_t trafficTick = 0;
  uint32_t renders = 0;  // frames drawn into `frame` (for tests and the bench)

  // Last-drawn inputs.
  bool hasRasterInputs = false;
  qm_ui_state rasterUi{};
  qm_snapshot rasterSnapshot{};
  qm_speed_redraw rasterSpeedRedraw{};
  qm_flat_raster flatRaster{};
  bool hasRasterTab = false;
  int32_t rasterTab = 0;
  qm_osk rasterOsk{};
  qm_folder_browser* rasterBrowser = nullptr;
  bool rasterBrowserForUpload = false;
  qm_gui_download rasterDownload{};
  qm_gui_upload rasterUpload{};
  qm_wlan_view rasterWlan{};
  qm_settings_view rasterSettings{};
  qm_traffic_view* rasterTraffic = nullptr;
  qm_blocklist* rasterBlocklist = nullptr;
  qm_diag_view* rasterDiag = nullptr;

  // View records.
  qm_gui_download download{};
  qm_gui_upload upload{};
  qm_wlan_view wlan{};
  qm_osk osk{};
  qm_settings_view settings{};
  qm_diag_view* diag = nullptr;
  qm_traffic_view* traffic = nullptr;
  qm_blocklist* blocklist = nullptr;
  qm_folder_browser* browser = nullptr;
  bool browserForUpload = false;

  // Input.
  bool pressPending = false;
  int32_t pressX = 0;
  int32_t pressY = 0;
  int32_t pressClicks = 0;
  double dragDistance = 0;
  double dragRemainder = 0;

  // Workers and their notify contexts (a context lives until its worker is destroyed).
  struct Notify;
  qm_gui_download_worker* worker = nullptr;
  std::shared_ptr<Notify> notifyContext;
  qm_gui_upload_worker* upWorker = nullptr;
  std::shared_ptr<Notify> upNotify;
  qm_diag_worker* diagWorker = nullptr;
  std::shared_ptr<Notify> diagContext;
  bool diagQueued = false;
  uint32_t mobileOffSaved = 0;
  qm_mobile_off_file mobileOffFile;  // the part of mobile-data-off.txt the list stands for
  uint64_t browserScanToken = 0;
  uint64_t uploadSaved = 0;  // fingerprint of the upload form as last saved or loaded
  bool blocklistUnreadable = false;
  // settings.txt is there but was refused (too large, no regular file, unreadable): it is not
  // rewritten until the user changes a setting on purpose.
  bool settingsUnreadable = false;
  std::string fileWhyShown;  // the last reason reportFileWhy printed
  bool installing = false;
  bool updateRunning = false;


  // Close protocol.
  bool closing = false;
  bool terminating = false;

  // A notify function and context for a worker of `kind` (0 download, 1 upload, 2 diagnose):
  // the context refers to this canvas weakly.
  std::shared_ptr<Notify> makeNotify(int kind);
  static void notifyThunk(void* context);

 private:
  Canvas() = default;
  void* routeContext_ = nullptr;
  void construct();
  void stopWorkers();
  bool drawTab(bool graphChanged);
  void recordDrawn();
  void scrollActive(int32_t rows);
  void downloadKey(const qm_key_event& key);
  void afterTabChange();
};

// The per-user folders of platform/paths.h: the state folder (the records the programs keep,
// shared with the command-line tool: upload journals, the update working area) and the config
// folder (the files of the user's choices: settings, blocklist, upload form, mobile-data-off
// list). Both are QUAYMARTEN_STATE_DIR when it is absolute. Create nothing; empty without a home.
std::string qm_state_dir();
std::string qm_config_dir();
// Create the folder (with parents, errors ignored) and join the file name.
std::string qm_state_path(const char* name);
std::string qm_config_path(const char* name);
// The UI language: the first entry of LANGUAGE, else LANG ("C" and "POSIX" count as none).
std::string qm_system_language();
