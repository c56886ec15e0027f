// SDL events turned into the canvas's inputs: key records, wheel steps, controller buttons.
#pragma once

#include <SDL2/SDL.h>

#include "app/canvas.h"

// What one SDL_KEYDOWN is to the canvas. Typed characters come only from SDL_TEXTINPUT (the
// input method's text, whatever modifiers made it); a key-down carries the key itself.
enum class qm_sdl_key_kind {
  none,          // nothing the canvas knows: a lone Shift, an F-key
  key,           // a key record to route: a named key, Space, or a key with Ctrl, Alt or Super
  text_follows,  // a plain character key: its SDL_TEXTINPUT is what gets routed
};
qm_sdl_key_kind qm_sdl_key_event(const SDL_KeyboardEvent& key, qm_key_event* out);
// The key records of one SDL_TEXTINPUT, one per character (the character as key and text, no
// modifiers), at most `cap`; the number written.
size_t qm_sdl_text_events(const char* text, qm_key_event* out, size_t cap);
// The canvas's wheel delta of an SDL_MOUSEWHEEL (positive: content moves down, "scroll up").
double qm_sdl_wheel_delta(const SDL_MouseWheelEvent& wheel);
// The canvas's button code of an SDL game-controller button; -1 for the others.
int32_t qm_sdl_controller_button(uint8_t button);
// Feeds one SDL input event to the canvas. Returns true when it was an input event it handled.
bool qm_sdl_route_event(Canvas* canvas, const SDL_Event& event);

// Presents a frame: the window surface filled with the background (10, 16, 27), then `source`
// (the frame wrapped as an SDL_PIXELFORMAT_RGBA32 surface, no copy) scaled nearest-neighbour
// into the letterbox rectangle. True when the picture reached the window.
bool qm_sdl_present(SDL_Window* window, SDL_Surface* source, const qm_viewport* v);
