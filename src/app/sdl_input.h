// SDL events turned into the canvas's inputs: key records, wheel steps, controller buttons.
#pragma once

#include <SDL2/SDL.h>

#include "app/canvas.h"

// The key record of an SDL_KEYDOWN, with the text of the SDL_TEXTINPUT that followed it (null
// when none). False for keys the canvas has no character for (a lone Shift, F-keys).
bool qm_sdl_key_event(const SDL_KeyboardEvent& key, const char* text, qm_key_event* out);
// The canvas's wheel delta of an SDL_MOUSEWHEEL (positive: content moves down, "scroll up").
double qm_sdl_wheel_delta(const SDL_MouseWheelEvent& wheel);
// The canvas's button code of an SDL game-controller button; -1 for the others.
int32_t qm_sdl_controller_button(uint8_t button);
// Feeds one SDL input event to the canvas (pending_key: a key-down waiting for its text).
// Returns true when the event was an input event it handled.
bool qm_sdl_route_event(Canvas* canvas, const SDL_Event& event);

// Presents a frame: the window surface filled with the background (10, 16, 27), then `source`
// (the frame wrapped as an SDL_PIXELFORMAT_RGBA32 surface, no copy) scaled nearest-neighbour
// into the letterbox rectangle. True when the picture reached the window.
bool qm_sdl_present(SDL_Window* window, SDL_Surface* source, const qm_viewport* v);
