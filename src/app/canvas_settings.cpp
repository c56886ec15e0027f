// Settings tab glue: the settings file, the login item, the extension state and activation, and
// the update check and install.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "app/canvas_system.h"
#include "handoff/handoff.h"
#include "platform/login_item.h"
#include "platform/proc_sockets.h"
#include "platform/raii.h"
#include "platform/utf8.h"
#include "ui/core/catalog.h"
#include "ui/core/platform_texts.h"
#include "ui/core/state_file.h"

#ifndef QM_VENDOR_HOST
// Turns the settings tab's keys and commands into work on the settings file, the login item, the
// provider host and the updater, and shows the outcome in the canvas's settings state. Slow work
// runs on a queue or a detached thread with a weak reference to the canvas, and its result returns
// through post_main, so the settings and the activation flags change on the main thread. Status
// and activation runs take the shared provider guard first and release it before posting their
// end. An update goes from check to a stored release, is verified again on the install command,
// waits for running workers and is then installed.
#define QM_VENDOR_HOST "quaymarten.com"
#endif
#define QM_VENDOR_SITE "https://" QM_VENDOR_HOST

using namespace canvas_glue;

namespace {

constexpr int64_t kActivationBoundMs = 30 * 60 * 1000;  // waits for the user's approval

}  // namespace

void Canvas::settingsKey(uint16_t c) {
  int32_t key = arrow_index(c);
  // arrow_index gives 0 to 5, or -1 for other keys. An index beyond QM_SETTINGS_ACTIVATE is
  // treated like no key: nothing is run and the frame is just redrawn.
  if (key > QM_SETTINGS_ACTIVATE) key = -1;
  if (key >= 0) settingsCommand(qm_settings_key_action(&settings, key));
  renderFrame();
}

// Carries the loaded or changed settings into the running parts; saving is left to the callers.
void Canvas::applySettings() {
  qm_ui_set_locale(settings.s.locale);
  // The limit is in decimal megabytes and is widened before multiplying: 5000 becomes
  // 5,000,000,000 bytes, which would not fit in 32 bits.
  download.mobile_limit_bytes = uint64_t{settings.s.mobile_limit_mb} * 1000000u;
  upload.mobile_limit_bytes = uint64_t{settings.s.mobile_limit_mb} * 1000000u;
}

// The system's login item wins over the saved setting: if the two differ, the setting follows the
// system and is written back.
void Canvas::refreshLogin() {
  settings.login = qm_login_item_state();
  const bool on = settings.login == QM_LOGIN_ON;
  // QM_LOGIN_NOT_AVAILABLE says nothing about on or off, so it leaves the saved choice alone; any
  // other state except QM_LOGIN_ON counts as off.
  if (settings.login != QM_LOGIN_NOT_AVAILABLE && on != settings.s.start_at_login) {
    settings.s.start_at_login = on;
    // A refused file is not replaced by what the window merely found out. A save that fails
    // (a link of another user's, or to a file of theirs, is never written through) says so.
    if (!settingsUnreadable && !qm_settings_save(&settings.s, settingsPath().c_str())) {
      reportFileWhy(qm_state_file_why());
      set_status(settings.status, sizeof settings.status, "COULD NOT SAVE THE SETTINGS");
    }
  }
}

namespace {

std::string exe_path(const CanvasSystem& s) {
  if (!s.hooks.exe_path.empty()) return s.hooks.exe_path;
  char buf[4096];
  // readlink does not terminate the buffer, so the string is built from the returned length. A
  // failure gives an empty path.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

void Canvas::settingsCommand(int32_t command) {
  // Cleared first so that a message from an earlier command does not outlive it; the cases below
  // may then set their own.
  settings.status[0] = '\0';
  // While a refused settings.txt is kept, the line says so until a change replaces it.
  if (settingsUnreadable && command != QM_SETTINGS_CHANGED)
    set_status(settings.status, sizeof settings.status, QM_TEXT_SETTINGS_UNREADABLE);
  CanvasSystem& s = sys();
  switch (command) {
    case QM_SETTINGS_CHANGED:
      if (qm_settings_save(&settings.s, settingsPath().c_str())) {
        // The save has replaced the refused file, so refreshLogin may write to it again.
        settingsUnreadable = false;
      } else {
        reportFileWhy(qm_state_file_why());
        set_status(settings.status, sizeof settings.status, "COULD NOT SAVE THE SETTINGS");
      }
      // Applied even when the save failed, so the choice holds for the running window.
      applySettings();
      break;
    case QM_SETTINGS_SETUP_EXTENSION:
      if (s.providerPath().empty()) {
        set_status(settings.status, sizeof settings.status, QM_TEXT_EXTENSION_NOT_INSTALLED);
      } else if (settings.extension == QM_EXTENSION_AWAITING_APPROVAL || s.activationRunning) {
        // The approval happens in the provider host's own prompt; there is no pane to open.
      } else if (settings.extension != QM_EXTENSION_ENABLED) {
        // A setup asked for by the user starts afresh: with the old failure flag still set,
        // refreshExtension would go on showing QM_EXTENSION_FAILED for any state but enabled.
        s.activationFailed = false;
        s.activationLast = QM_EXTENSION_UNKNOWN;
        startActivation();
      }
      break;
    case QM_SETTINGS_LOGIN_TOGGLED: {
      std::string why;
      const int r = qm_login_item_set(settings.s.start_at_login, exe_path(s).c_str(), &why);
      // Reads the real state back whether or not the change worked, so a refused toggle returns to
      // what the system has. The failure text is set afterwards because refreshLogin may write the
      // same status line.
      refreshLogin();
      if (r != 0) {
        reportFileWhy(why);
        set_status(settings.status, sizeof settings.status, QM_TEXT_LOGIN_ITEM_FAILED);
      }
      break;
    }
    case QM_SETTINGS_CHECK_UPDATE: startUpdateCheck(); return;
    case QM_SETTINGS_OPEN_RELEASE: s.openUrl(std::string(QM_VENDOR_SITE) + "/download/"); break;
    case QM_SETTINGS_INSTALL_UPDATE: installUpdate(); return;
    case QM_SETTINGS_OPEN_EXTENSION_PAGE:
      s.openUrl(std::string(QM_VENDOR_SITE) +
                (settings.s.locale == QM_LOCALE_DE ? "/de/extension/" : "/extension/"));
      break;
    default: break;
  }
  renderFrame();
}

// Runs the provider host with "status" on the utility queue and merges the answer with what the
// last activation reported. It may start an activation itself, and an activation calls it again at
// its end.
void Canvas::refreshExtension() {
  refreshLogin();
  CanvasSystem& s = sys();
  const std::string exe = s.providerPath();
  if (exe.empty()) {
    settings.extension = QM_EXTENSION_NOT_IN_BUILD;
    renderFrame();
    return;
  }
  // The running flag is tested first so that the guard is not taken for nothing. Once acquired,
  // the guard is held until release_provider in the task; if it is busy, the state shown stays as
  // it was.
  if (s.activationRunning || !s.guard->acquire()) {
    renderFrame();
    return;
  }
  std::weak_ptr<Canvas> weak = weak_from_this();
  CanvasSystem* sp = &s;
  s.utilityQueue->post([weak, q = queue, sp, exe] {
    qm::unique_fd fd;
    const auto st = qm_provider_open(exe.c_str(), sp->verify(), &fd);
    // Stays unknown if the host cannot be opened or started, is killed, or exits with a code other
    // than 0; partial output is not parsed.
    int32_t state = QM_EXTENSION_UNKNOWN;
    if (st == qm_provider_open_status::ok) {
      std::string output;
      const auto r = qm_provider_run(fd.get(), "status", sp->hooks.provider_timeout_ms,
                                     [&output](const char* d, size_t n) {
                                       // Bounds the memory a talkative host can use. The size is
                                       // tested before the append, so the last chunk may pass the
                                       // mark: 65,000 bytes held plus 4,096 gives 69,096, and
                                       // later chunks are dropped.
                                       if (output.size() < 65536) output.append(d, n);
                                     },
                                     &sp->stopping);
      if (r.started && !r.killed && r.exit_status == 0)
        state = qm_provider_status_from_output(output, qm_extension_from_json);
    }
    // Released before the result is posted, since that code may call startActivation, which needs
    // the guard itself.
    release_provider(sp, weak, q);
    const bool unverified = st == qm_provider_open_status::unverified;
    post_main(weak, q, [state, unverified](Canvas& c) {
      CanvasSystem& sy = c.sys();
      if (unverified)
        set_status(c.settings.status, sizeof c.settings.status,
                   "THE PROVIDER HOST SIGNATURE COULD NOT BE VERIFIED");
      int32_t shown = state;
      // An activation that last reported a pending approval outweighs a status that is unknown or
      // says the same. Any other answer settles the matter and clears the remembered state.
      if (sy.activationLast == QM_EXTENSION_AWAITING_APPROVAL) {
        if (state == QM_EXTENSION_UNKNOWN || state == QM_EXTENSION_AWAITING_APPROVAL)
          shown = QM_EXTENSION_AWAITING_APPROVAL;
        else
          sy.activationLast = QM_EXTENSION_UNKNOWN;
      }
      // A failed activation hides the plain status, unless the extension turns out to be enabled
      // after all.
      if (state != QM_EXTENSION_ENABLED && sy.activationFailed) shown = QM_EXTENSION_FAILED;
      c.settings.extension = shown;
      // The tested value is the host's own answer, not the one shown. activationTried limits this
      // automatic start to one attempt; after that the user has to ask for it.
      if (state != QM_EXTENSION_UNKNOWN && state != QM_EXTENSION_ENABLED && !sy.activationTried)
        c.startActivation();
      c.renderFrame();
    });
  });
}

// Runs the provider host with "activate" on a queue of its own, because the wait for approval may
// take up to half an hour. The guard is held all that time, so status runs are skipped meanwhile.
void Canvas::startActivation() {
  CanvasSystem& s = sys();
  const std::string exe = s.providerPath();
  // Setting the environment variable to any value, even an empty one, turns activation off.
  if (exe.empty() || s.activationRunning || getenv("QUAYMARTEN_NO_ACTIVATE")) return;
  // Returns before activationTried is set, so a later refreshExtension can still make the
  // automatic attempt.
  if (!s.guard->acquire()) return;
  // Set before the open, so a host that fails to open is not tried again automatically at the next
  // refresh.
  s.activationTried = true;
  qm::unique_fd fd;
  if (qm_provider_open(exe.c_str(), s.verify(), &fd) != qm_provider_open_status::ok) {
    s.guard->release();
    set_status(settings.status, sizeof settings.status, QM_TEXT_EXTENSION_UNVERIFIED);
    renderFrame();
    return;
  }
  s.activationRunning = true;
  // Drops an unfinished line of an earlier run, which would otherwise be joined to the first line
  // of this one.
  s.activationBuffer.clear();
  settings.extension = QM_EXTENSION_ACTIVATING;
  std::weak_ptr<Canvas> weak = weak_from_this();
  CanvasSystem* sp = &s;
  // unique_fd can be moved but not copied; behind a shared_ptr the task can be copied, and the
  // verified descriptor stays open until the task is gone.
  auto shared_fd = std::make_shared<qm::unique_fd>(std::move(fd));
  s.activationQueue->post([weak, q = queue, sp, shared_fd] {
    const auto r = qm_provider_run(shared_fd->get(), "activate", kActivationBoundMs,
                                   [&](const char* d, size_t n) {
                                     // The bytes are copied because the posted code reads them
                                     // later, on another thread.
                                     std::string chunk(d, n);
                                     post_main(weak, q, [chunk](Canvas& c) {
                                       CanvasSystem& sy = c.sys();
                                       // A chunk may end in the middle of a line, so the buffer is
                                       // kept in CanvasSystem from one chunk to the next.
                                       qm_provider_split_lines(
                                           &sy.activationBuffer, chunk.data(), chunk.size(),
                                           [&c, &sy](const std::string& line) {
                                             const int32_t st = qm_extension_from_json(line.c_str());
                                             // A line that yields no state leaves the last one
                                             // standing.
                                             if (st == 0) return;
                                             c.settings.extension = st;
                                             sy.activationLast = st;
                                           });
                                       c.renderFrame();
                                     });
                                   },
                                   &sp->stopping);
    const int exit_status = r.started ? r.exit_status : -1;
    const bool started = r.started;
    // Must come before the post below: refreshExtension at its end needs the guard for its status
    // run.
    release_provider(sp, weak, q);
    post_main(weak, q, [exit_status, started](Canvas& c) {
      CanvasSystem& sy = c.sys();
      // Cleared before refreshExtension, which would return without asking the host while the flag
      // is set.
      sy.activationRunning = false;
      if (!started) {
        set_status(c.settings.status, sizeof c.settings.status, QM_TEXT_EXTENSION_NOT_STARTED);
      } else if (exit_status != 0) {
        // A bad exit after a report of pending approval is not a failure: the approval may still
        // come, and refreshExtension keeps showing it as awaited.
        sy.activationFailed = sy.activationLast != QM_EXTENSION_AWAITING_APPROVAL;
        if (sy.activationFailed)
          snprintf(c.settings.status, sizeof c.settings.status,
                   qm_tr(QM_TEXT_EXTENSION_FAILED_CODE), exit_status);
      } else {
        sy.activationFailed = false;
      }
      c.refreshExtension();
    });
  });
  renderFrame();
}

// ----- update -----

void Canvas::startUpdateCheck() {
  // One check at a time; the flag falls when the result reaches the main thread.
  if (updateRunning) return;
  // A check does not start beside a diagnose run; the row shows that it is waiting.
  if (diagWorker) {
    settings.update = QM_UPDATE_UI_WAITING;
    renderFrame();
    return;
  }
  CanvasSystem& s = sys();
  updateRunning = true;
  settings.update = QM_UPDATE_UI_CHECKING;
  renderFrame();
  // Feed, version and hook are copied here because the detached thread is not joined and may
  // outlive the canvas and its CanvasSystem.
  const std::string feed = s.hooks.feed_url.empty() ? qm_update_default_feed() : s.hooks.feed_url;
  const std::string version = s.version();
  std::function<bool()> needs_root = s.hooks.needs_root;
  if (!needs_root)
    needs_root = [] {
      const std::string prefix = qm_install_prefix();
      return qm_update_needs_root(prefix.empty() ? nullptr : prefix.c_str()) != 0;
    };
  std::weak_ptr<Canvas> weak = weak_from_this();
  run_detached([weak, q = queue, feed, version, needs_root] {
    qm_update_release release{};
    const int status = qm_update_check(feed.c_str(), version.c_str(), &release);
    // A release this user may not install is not offered: the row says who installs it.
    const bool root_only = status == QM_UPDATE_AVAILABLE && needs_root();
    post_main(weak, q, [status, release, root_only](Canvas& c) {
      c.updateRunning = false;
      qm_settings_update_result(&c.settings, status, release.version);
      // Kept for installUpdate, which works from this stored release; other results leave the
      // earlier one in place.
      if (status == QM_UPDATE_AVAILABLE) c.sys().updateRelease = release;
      // Applied after qm_settings_update_result, which sets the row, so that the root notice
      // replaces the offer.
      if (root_only && c.settings.update == QM_UPDATE_UI_AVAILABLE)
        c.settings.update = QM_UPDATE_UI_NEEDS_ROOT;
      // A diagnose run asked for during the check waited for its end; a quit drops it.
      if (c.diagQueued) {
        c.diagQueued = false;
        if (!c.closing) {
          c.diagCommand(QM_DIAG_START);
          return;  // diagCommand renders
        }
      }
      c.renderFrame();
    });
  });
}

// Checks the stored release once more, then installs at once if nothing is running, or asks the
// user and stops the workers first.
void Canvas::installUpdate() {
  CanvasSystem& s = sys();
  if (installing || updateRunning) return;
  // A failed install may be tried again without a new check.
  if (settings.update != QM_UPDATE_UI_AVAILABLE && settings.update != QM_UPDATE_UI_INSTALL_FAILED) return;
  // The signature is checked for this platform, and a comparison result other than 1 is refused,
  // so the running version cannot be installed over itself.
  if (!qm_update_verify_signature(&s.updateRelease, "linux") ||
      qm_version_compare(s.updateRelease.version, s.version().c_str()) != 1) {
    settings.update = QM_UPDATE_UI_INSTALL_FAILED;
    set_status(settings.status, sizeof settings.status,
               qm_tr("THIS UPDATE COULD NOT BE VERIFIED - OPEN THE PAGE TO INSTALL BY HAND"));
    renderFrame();
    return;
  }
  if (!anyWorker() && !diag->report.running) {
    beginInstall();
    return;
  }
  const char* message = qm_tr("INSTALL THE UPDATE?");
  const char* detail = qm_tr("TRANSFERS AND TESTS NOW RUNNING WILL BE STOPPED, THEN QUAYMARTEN WILL QUIT TO INSTALL.");
  const char* yes = qm_tr("STOP AND INSTALL");
  const char* no = qm_tr("CANCEL");
  bool confirmed = false;
  if (s.hooks.confirm) {
    confirmed = s.hooks.confirm(message, detail, yes, no);
  } else {
    const SDL_MessageBoxButtonData buttons[] = {
        {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, yes},
        {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, no},
    };
    const SDL_MessageBoxData box{SDL_MESSAGEBOX_WARNING, nullptr, message, detail, 2, buttons, nullptr};
    int button = 0;
    // Button 1 is the yes button. A dialog that cannot be shown, or is closed without a choice,
    // counts as a refusal.
    confirmed = SDL_ShowMessageBox(&box, &button) == 0 && button == 1;
  }
  if (confirmed) {
    // Set already while the workers wind down, so a second install command is turned away.
    installing = true;
    s.installPending = true;
    set_status(settings.status, sizeof settings.status, qm_tr("STOPPING TRANSFERS BEFORE INSTALLING"));
    // These calls ask the workers to stop; the install waits until anyWorker and the diagnose
    // report show that they have ended.
    if (worker) qm_gui_worker_cancel(worker);
    if (upWorker) qm_gui_upload_worker_stop(upWorker);
    if (diagWorker) qm_diag_cancel(diagWorker);
    // Starts straight away if the work ended while the dialog was open; otherwise installPending
    // stays set for a later call.
    maybeBeginInstall();
  }
  renderFrame();
}

void Canvas::maybeBeginInstall() {
  CanvasSystem& s = sys();
  if (!s.installPending || anyWorker() || diag->report.running) return;
  // Cleared before the start, so further calls do not begin a second install.
  s.installPending = false;
  beginInstall();
}

namespace {

// The context handed through the installer's void pointer. beginInstall's task shares ownership,
// so it lives as long as the install call.
struct InstallNotify {
  std::weak_ptr<Canvas> canvas;
  std::shared_ptr<MainQueue> queue;
};

// Runs on the install's side, so it touches nothing of the canvas and posts the two counts to the
// main thread.
void install_progress(uint64_t received, uint64_t total, void* ctx) {
  auto* n = static_cast<InstallNotify*>(ctx);
  post_main(n->canvas, n->queue, [received, total](Canvas& c) {
    // Drops progress that arrives after the row has moved on, for example to a failure.
    if (c.settings.update != QM_UPDATE_UI_DOWNLOADING) return;
    c.settings.install_received = received;
    c.settings.install_total = total;
    c.renderFrame();
  });
}

// Returns the untranslated text; the caller passes it through qm_tr.
const char* install_text(int status) {
  switch (status) {
    case QM_UPDATE_INSTALL_INVALID: return "THIS UPDATE COULD NOT BE VERIFIED - OPEN THE PAGE TO INSTALL BY HAND";
    case QM_UPDATE_INSTALL_UNREACHABLE: return "THE UPDATE DOWNLOAD FAILED - CHECK THE CONNECTION";
    case QM_UPDATE_INSTALL_IO_ERROR: return "COULD NOT WRITE THE UPDATE TO DISK";
    default: return "THE UPDATE COULD NOT BE INSTALLED";
  }
}

}  // namespace

void Canvas::beginInstall() {
  CanvasSystem& s = sys();
  // Needed here as well, since installUpdate comes straight to this method when nothing has to be
  // stopped.
  installing = true;
  settings.update = QM_UPDATE_UI_DOWNLOADING;
  settings.status[0] = '\0';
  settings.install_received = 0;
  settings.install_total = 0;
  renderFrame();
  auto notify = std::make_shared<InstallNotify>(InstallNotify{weak_from_this(), queue});
  // Copied, as the install thread may outlive the canvas.
  const qm_update_release release = s.updateRelease;
  const std::string version = s.version();
  auto install = s.hooks.install;
  std::weak_ptr<Canvas> weak = weak_from_this();
  run_detached([weak, q = queue, notify, release, version, install] {
    int status;
    if (install) {
      status = install(release, install_progress, notify.get());
    } else {
      char message[160];
      const std::string base = qm_state_dir();
      const std::string prefix = qm_install_prefix();
      // This window quits for the update and the script starts it again; every other window
      // of the installation sees it change and restarts itself. What the update has to say (a
      // folder passed over, an interrupted update put right) goes to the log.
      qm_update_install_options options{};
      options.caller_is_window = 1;
      options.notice = qm_update_print_notice;
      options.notice_ctx = const_cast<char*>("quaymarten-gui");
      status = qm_update_install_with(&release, version.c_str(), base.c_str(),
                                      prefix.empty() ? nullptr : prefix.c_str(), install_progress,
                                      notify.get(), &options, message, sizeof message);
    }
    post_main(weak, q, [status](Canvas& c) {
      if (status == QM_UPDATE_INSTALLER_STARTED) {
        // The installer takes over from here. installing stays set, so no second install can begin
        // while the window closes.
        if (c.host) c.host->stop_loop();
        return;
      }
      // Any other result ends this attempt and lets installUpdate run again if the row allows it.
      c.installing = false;
      if (status == QM_UPDATE_MANUAL_INSTALL_REQUIRED) {
        // Only root may install it: the row says so, and offers it no more.
        c.settings.update = QM_UPDATE_UI_NEEDS_ROOT;
        c.settings.status[0] = '\0';
        c.renderFrame();
        return;
      }
      c.settings.update = QM_UPDATE_UI_INSTALL_FAILED;
      set_status(c.settings.status, sizeof c.settings.status, qm_tr(install_text(status)));
      c.renderFrame();
    });
  });
}
