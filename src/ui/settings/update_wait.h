// The small window a window of Quaymarten shows while it waits, at its start, for an update of
// its installation to end: what it waits for, what ends the wait, and, once the wait has lasted
// too long, that it gave up. Plain data in, pixels out; the shell owns the window.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ui/core/frame.h"

inline constexpr char QM_TEXT_WAIT_TITLE[] = "WAITING FOR AN UPDATE OF QUAYMARTEN";
inline constexpr char QM_TEXT_WAIT_UNDER_WAY[] =
    "AN UPDATE OF QUAYMARTEN IS BEING INSTALLED. QUAYMARTEN STARTS BY ITSELF AS SOON AS IT IS "
    "OVER.";
inline constexpr char QM_TEXT_WAIT_INTERRUPTED[] =
    "AN UPDATE OF QUAYMARTEN WAS INTERRUPTED BEFORE IT WAS CHECKED. QUAYMARTEN STARTS ONCE THE "
    "USER WHO RAN IT, OR AN ADMINISTRATOR, STARTS QUAYMARTEN OR RUNS 'QUAYMARTEN UPDATE "
    "INSTALL'.";
inline constexpr char QM_TEXT_WAIT_CLOSE[] = "CLOSE THIS WINDOW TO STOP WAITING.";
inline constexpr char QM_TEXT_WAIT_GAVE_UP_TITLE[] = "QUAYMARTEN DID NOT START";
inline constexpr char QM_TEXT_WAIT_GAVE_UP[] =
    "THE UPDATE DID NOT END WITHIN %u MINUTES. TRY AGAIN LATER, OR ASK AN ADMINISTRATOR TO RUN "
    "'SUDO QUAYMARTEN UPDATE INSTALL'.";
inline constexpr char QM_TEXT_WAIT_CLOSE_ONLY[] = "CLOSE THIS WINDOW.";

enum class qm_update_wait_reason : int32_t {
  under_way = 0,    // an update or the package manager works on the installation
  interrupted = 1,  // an update stopped before it was accepted, and only its user puts it right
  gave_up = 2,      // the wait lasted its whole bound: the window does not start
};

struct qm_update_wait_view {
  qm_update_wait_reason reason;
  uint32_t bound_minutes;  // the bound, for the text that says the wait ended
};

// The notice's size in pixels: it is drawn into the top-left corner of the frame.
inline constexpr int32_t QM_UPDATE_WAIT_WIDTH = 720;
inline constexpr int32_t QM_UPDATE_WAIT_HEIGHT = 280;

void qm_render_update_wait(qm_frame* frame, const qm_update_wait_view* view);

// Splits a translated text into lines of at most max_cells cells, at spaces where it can (a
// word longer than a line is cut between characters) into up to max_lines lines; the last one
// holds what is left, cut to fit. Returns how many lines were written.
size_t qm_text_wrap(const char* text, size_t max_cells, char (*lines)[160], size_t max_lines);
