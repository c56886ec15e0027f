#include "app/sdl_input.h"

#include <string.h>

qm_sdl_key_kind qm_sdl_key_event(const SDL_KeyboardEvent& key, qm_key_event* out) {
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
    case SDLK_SPACE:
      // Space is a key of its own (it presses buttons, and Shift changes what it does), and
      // while a field is edited it types itself.
      out->key = QM_KEY_SPACE;
      out->text[0] = ' ';
      return qm_sdl_key_kind::key;
    default:
      if (sym <= 0x20 || (sym & SDLK_SCANCODE_MASK)) return qm_sdl_key_kind::none;
      // A character key types through its text event; with Ctrl, Alt or Super it is a
      // shortcut, named by the key (SDL reports letters in lower case, the key with Shift
      // ignored).
      if (!(m & (QM_MOD_CONTROL | QM_MOD_COMMAND | QM_MOD_OPTION)))
        return qm_sdl_key_kind::text_follows;
      if (sym >= 0x7F) return qm_sdl_key_kind::none;
      c = static_cast<uint16_t>(sym);
      break;
  }
  out->key = c;
  return qm_sdl_key_kind::key;
}

size_t qm_sdl_text_events(const char* text, qm_key_event* out, size_t cap) {
  const auto* s = reinterpret_cast<const unsigned char*>(text ? text : "");
  size_t n = 0;
  for (size_t i = 0; s[i] && n < cap;) {
    const unsigned char lead = s[i];
    size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    uint32_t cp = len == 1 ? lead : lead & (0x7F >> len);
    size_t k = 1;
    for (; k < len && (s[i + k] & 0xC0) == 0x80; ++k) cp = cp << 6 | (s[i + k] & 0x3F);
    len = k;  // a cut-off sequence still goes on as the bytes it has
    qm_key_event& e = out[n++];
    e = qm_key_event{};
    // The key character is the first UTF-16 unit, as the platform's key events give it.
    e.key = static_cast<uint16_t>(cp < 0x10000 ? cp : 0xD800 + ((cp - 0x10000) >> 10));
    memcpy(e.text, s + i, len);
    i += len;
  }
  return n;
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
      qm_key_event k;
      if (qm_sdl_key_event(e.key, &k) != qm_sdl_key_kind::key) return true;
      // This key says all it means: the text its own press queued (" " for Space, a letter
      // with Alt) is dropped rather than typed as well. It is the next keyboard event in the
      // queue; a text event behind another key-down belongs to that key.
      SDL_Event next;
      if (SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_KEYDOWN, SDL_TEXTINPUT) == 1 &&
          next.type == SDL_TEXTINPUT)
        SDL_PeepEvents(&next, 1, SDL_GETEVENT, SDL_TEXTINPUT, SDL_TEXTINPUT);
      canvas->keyDown(k);
      return true;
    }
    case SDL_TEXTINPUT: {
      qm_key_event keys[SDL_TEXTINPUTEVENT_TEXT_SIZE];
      size_t n = qm_sdl_text_events(e.text.text, keys, SDL_TEXTINPUTEVENT_TEXT_SIZE);
      for (size_t i = 0; i < n; ++i) canvas->keyDown(keys[i]);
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
