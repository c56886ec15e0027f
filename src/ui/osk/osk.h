// On-screen keyboard: lets a game controller or the mouse alone type into the interface's text
// fields. It knows nothing of the field: each press yields an output (nothing, a character,
// delete, done) that the shell turns into a key event. Drawn as an overlay over the lower part
// of whatever tab is shown.
#pragma once

#include <stdint.h>

#include "ui/core/frame.h"

struct qm_osk {
  bool open;
  bool upper;    // shift: letters typed and shown in upper case
  uint32_t row;  // focused key row 0 to 5 (5 is SHIFT, SPACE, DEL, DONE)
  uint32_t col;  // focused key within the row
};

enum qm_osk_move : int32_t { QM_OSK_UP = 0, QM_OSK_DOWN = 1, QM_OSK_LEFT = 2, QM_OSK_RIGHT = 3 };

// Output of a press: the low 32 bits are the kind, bits 32 to 39 the character of kind 1.
typedef uint64_t qm_osk_output;
enum : uint32_t { QM_OSK_NOTHING = 0, QM_OSK_CHAR = 1, QM_OSK_DELETE = 2, QM_OSK_DONE = 3 };
inline uint32_t qm_osk_kind(qm_osk_output o) { return static_cast<uint32_t>(o & 0xFFFFFFFFu); }
inline unsigned char qm_osk_char(qm_osk_output o) { return static_cast<unsigned char>(o >> 32); }

void qm_osk_open(qm_osk* keyboard);
void qm_osk_close(qm_osk* keyboard);
// Label of one key (a one-byte text in a buffer the next call overwrites) and its width.
const char* qm_osk_label(const qm_osk* keyboard, uint32_t row, uint32_t col, uint32_t* units);
bool qm_osk_move_focus(qm_osk* keyboard, int32_t move);
qm_osk_output qm_osk_press(qm_osk* keyboard);
qm_osk_output qm_osk_pointer(qm_osk* keyboard, int32_t x, int32_t y);
bool qm_osk_equal(const qm_osk* a, const qm_osk* b);
void qm_render_osk(qm_frame* frame, const qm_osk* keyboard);
