#include "app/sdl_input.h"

#include <string.h>

bool qm_sdl_key_event(const SDL_KeyboardEvent& key, const char* text, qm_key_event* out) {
  *out = qm_key_event{};
  SDL_Keycode sym = key.keysym.sym;
  uint16_t mod = key.keysym.mod;
  uint32_t m = 0;
  if (mod & KMOD_SHIFT) m |= QM_MOD_SHIFT;
  if (mod & KMOD_CTRL) m |= QM_MOD_CONTROL | QM_MOD_COMMAND;
  if (mod & KMOD_GUI) m |= QM_MOD_COMMAND;
  if (mod & KMOD_ALT) m |= QM_MOD_OPTION;
  out->modifiers = m;
  uint16_t c = 0;
  switch (sym) {
    case SDLK_UP: c = QM_KEY_UP; break;
    case SDLK_DOWN: c = QM_KEY_DOWN; break;
    case SDLK_LEFT: c = QM_KEY_LEFT; break;
    case SDLK_RIGHT: c = QM_KEY_RIGHT; break;
    case SDLK_PAGEUP: c = QM_KEY_PAGE_UP; break;
    case SDLK_PAGEDOWN: c = QM_KEY_PAGE_DOWN; break;
    case SDLK_RETURN: c = QM_KEY_RETURN; break;
    case SDLK_KP_ENTER: c = QM_KEY_ENTER; break;
    case SDLK_BACKSPACE: c = QM_KEY_DELETE; break;  // the key labelled Backspace sends DEL
    case SDLK_DELETE: c = QM_KEY_DELETE; break;
    case SDLK_ESCAPE: c = QM_KEY_ESCAPE; break;
    case SDLK_TAB: c = (m & QM_MOD_SHIFT) ? QM_KEY_BACKTAB : QM_KEY_TAB; break;
    case SDLK_SPACE: c = QM_KEY_SPACE; break;
    default:
      if (sym >= 0x21 && sym < 0x7F) c = static_cast<uint16_t>(sym);
      break;
  }
  if (c == 0) return false;
  // Characters ignoring modifiers: SDL reports letters in lower case, which is what a key with
  // Shift ignored gives.
  out->key = c;
  if (text && *text) {
    snprintf(out->text, sizeof out->text, "%s", text);
  } else if (c == QM_KEY_SPACE) {
    out->text[0] = ' ';
  }
  return true;
}

double qm_sdl_wheel_delta(const SDL_MouseWheelEvent& wheel) {
  double y = wheel.preciseY != 0 ? wheel.preciseY : wheel.y;
  if (wheel.direction == SDL_MOUSEWHEEL_FLIPPED) y = -y;
  return y;
}

int32_t qm_sdl_controller_button(uint8_t button) {
  switch (button) {
    case SDL_CONTROLLER_BUTTON_DPAD_UP: return QM_PAD_UP;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN: return QM_PAD_DOWN;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return QM_PAD_LEFT;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return QM_PAD_RIGHT;
    case SDL_CONTROLLER_BUTTON_A: return QM_PAD_A;
    case SDL_CONTROLLER_BUTTON_B: return QM_PAD_B;
    case SDL_CONTROLLER_BUTTON_X: return QM_PAD_X;
    case SDL_CONTROLLER_BUTTON_Y: return QM_PAD_Y;
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: return QM_PAD_LEFT_SHOULDER;
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: return QM_PAD_RIGHT_SHOULDER;
    default: return -1;
  }
}

bool qm_sdl_route_event(Canvas* canvas, const SDL_Event& e) {
  switch (e.type) {
    case SDL_KEYDOWN: {
      // The text of this key arrives as the next SDL_TEXTINPUT, if any: peek for it so the key
      // and its characters form one record.
      char text[32] = {0};
      SDL_Event next;
      SDL_PumpEvents();
      if (SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_TEXTINPUT, SDL_TEXTINPUT) == 1) {
        SDL_PeepEvents(&next, 1, SDL_GETEVENT, SDL_TEXTINPUT, SDL_TEXTINPUT);
        snprintf(text, sizeof text, "%s", next.text.text);
      }
      qm_key_event k;
      if (qm_sdl_key_event(e.key, text, &k)) canvas->keyDown(k);
      return true;
    }
    case SDL_MOUSEBUTTONDOWN:
      if (e.button.button == SDL_BUTTON_LEFT) canvas->mouseDown(e.button.x, e.button.y, e.button.clicks);
      return true;
    case SDL_MOUSEBUTTONUP:
      if (e.button.button == SDL_BUTTON_LEFT) canvas->mouseUp();
      return true;
    case SDL_MOUSEMOTION:
      if (e.motion.state & SDL_BUTTON_LMASK) canvas->mouseDragged(e.motion.xrel, e.motion.yrel);
      return true;
    case SDL_MOUSEWHEEL:
      canvas->scrollWheel(qm_sdl_wheel_delta(e.wheel));
      return true;
    case SDL_CONTROLLERDEVICEADDED:
      SDL_GameControllerOpen(e.cdevice.which);  // a second open of the same pad is harmless
      return true;
    case SDL_CONTROLLERBUTTONDOWN: {
      int32_t b = qm_sdl_controller_button(e.cbutton.button);
      if (b >= 0) canvas->controllerButton(b);
      return true;
    }
    default:
      return false;
  }
}
