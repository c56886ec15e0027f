/*
 * Fits the 1040 x 760 frame into a window at its own proportions, centred between bars, and maps
 * window points back to frame pixels. The second function depends on the fields the first one
 * fills.
 */
#include "app/viewport.h"

#include <math.h>
#include <string.h>

bool qm_viewport_compute(double width_pt, double height_pt, double scale, qm_viewport* out) {
  if (!out) return false;
  // A failed computation leaves zeros, which qm_viewport_frame_pixel rejects.
  memset(out, 0, sizeof(*out));
  if (!isfinite(width_pt) || !isfinite(height_pt) || !isfinite(scale)) return false;
  if (width_pt <= 0 || height_pt <= 0 || scale <= 0) return false;
  double pw = floor(width_pt * scale);
  double ph = floor(height_pt * scale);
  // Checked before the casts, since converting a double outside the int32_t range is undefined.
  if (!isfinite(pw) || !isfinite(ph) || pw > 2147483647.0 || ph > 2147483647.0 || pw < 1 ||
      ph < 1)
    return false;
  int32_t pixel_w = static_cast<int32_t>(pw);
  int32_t pixel_h = static_cast<int32_t>(ph);
  double kx = pixel_w / 1040.0;
  double ky = pixel_h / 760.0;
  // The smaller factor wins so that both sides fit: 1300 x 760 points at scale 2 are 2600 x 1520
  // pixels, the factors are 2.5 and 2, and the picture becomes 2080 x 1520 with offset_x 260.
  double k = isnan(kx) ? ky : (kx < ky ? kx : ky);
  if (k == 0 || !isfinite(k)) return false;
  double dw = floor(k * 1040.0);
  double dh = floor(k * 760.0);
  if (dw < 1 || dh < 1 || dw > pixel_w || dh > pixel_h) return false;
  out->frame_w = 1040;
  out->frame_h = 760;
  out->pixel_w = pixel_w;
  out->pixel_h = pixel_h;
  out->dest_w = static_cast<int32_t>(dw);
  out->dest_h = static_cast<int32_t>(dh);
  out->offset_x = (pixel_w - out->dest_w) / 2;
  out->offset_y = (pixel_h - out->dest_h) / 2;
  out->scale = scale;
  out->offset_x_pt = out->offset_x / scale;
  out->offset_y_pt = out->offset_y / scale;
  out->dest_w_pt = out->dest_w / scale;
  out->dest_h_pt = out->dest_h / scale;
  return true;
}

bool qm_viewport_frame_pixel(const qm_viewport* v, double x, double y, int32_t* fx,
                             int32_t* fy) {
  if (!v || !fx || !fy) return false;
  if (v->frame_w <= 0 || v->frame_h <= 0 || v->dest_w <= 0 || v->dest_h <= 0) return false;
  if (!isfinite(v->scale) || v->scale <= 0) return false;
  double right = v->offset_x_pt + v->dest_w_pt;
  double bottom = v->offset_y_pt + v->dest_h_pt;
  if (!isfinite(x) || !isfinite(y) || !isfinite(right) || !isfinite(bottom)) return false;
  // Right and bottom edges are exclusive; points on the bars give false.
  if (x < v->offset_x_pt || y < v->offset_y_pt || x >= right || y >= bottom) return false;
  double dx = x * v->scale - v->offset_x;
  double dy = y * v->scale - v->offset_y;
  if (dx < 0) dx = 0;
  if (dy < 0) dy = 0;
  // Rounding between points and pixels can land on the edge, so step just inside it.
  if (dx >= v->dest_w) dx = nextafter(static_cast<double>(v->dest_w), 0.0);
  if (dy >= v->dest_h) dy = nextafter(static_cast<double>(v->dest_h), 0.0);
  // In that example, x = 650 gives dx = 1300 - 260 = 1040 and frame column 520.
  double px = floor(dx * 1040.0 / v->dest_w);
  double py = floor(dy * 760.0 / v->dest_h);
  *fx = px >= 1040 ? 1039 : static_cast<int32_t>(px);
  *fy = py >= 760 ? 759 : static_cast<int32_t>(py);
  return true;
}
