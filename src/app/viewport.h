// Letterbox geometry: where the 1040 x 760 picture sits, scaled by a real factor and centred,
// in a view of some size, and which frame pixel a point of the view falls on.
#pragma once

#include <stdint.h>

struct qm_viewport {
  int32_t frame_w, frame_h;    // always 1040 and 760
  int32_t pixel_w, pixel_h;    // the view in device pixels
  int32_t offset_x, offset_y;  // margins in device pixels
  int32_t dest_w, dest_h;      // the scaled picture in device pixels
  double scale;                // device pixels per point
  double offset_x_pt, offset_y_pt;
  double dest_w_pt, dest_h_pt;
};

// Zeroes *out, then fills it for a view of width x height points at `scale`; false when out is
// null or the geometry is unusable (non-finite or non-positive sizes, nothing to draw into).
bool qm_viewport_compute(double width_pt, double height_pt, double scale, qm_viewport* out);

// The frame pixel under the view point (x, y) in points: false outside the picture or on an
// unusable geometry; the last device pixel maps to 1039 / 759, never beyond.
bool qm_viewport_frame_pixel(const qm_viewport* v, double x_pt, double y_pt, int32_t* fx,
                             int32_t* fy);
