// Probe functions of the raw video stream readers "m4v" and "mpegvideo" and
// of the image reader "image2", exposed for tests (their descriptors are
// declared in container/format.h).
#pragma once
#include "container/format.h"

namespace zarvo {

// Counts the start codes of an ISO/IEC 14496-2 visual stream: 50 for a
// plausible stream with five or more VOPs and visual objects, 25 with fewer,
// 5 (or 0) when reserved start codes occur, 0 when the layers do not add up.
int m4v_probe(const ProbeData& pd);
// Counts sequence headers, pictures and slices of an ISO/IEC 11172-2 /
// 13818-2 video stream: 51 (two or more pictures), 25, 12 inside PES
// packets, 0 otherwise.
int mpegvideo_probe(const ProbeData& pd);
// Scores an image file by its name: 100 numbered pattern, 52 glob pattern,
// 50 image extension (5 for raw and gif), 0 without data or extension.
int image2_probe(const ProbeData& pd);

}  // namespace zarvo
