/*
 * Gives the program's own codes fixed texts, small negative codes the system's errno text, and
 * anything else, 0 included, a numbered fallback.
 */
#include "util/error.h"

#include <cstring>

namespace zarvo {

std::string error_text(int code) {
  switch (code) {
    case kErrEOF:
      return "End of file";
    case kErrInvalidData:
      return "Invalid data found when processing input";
    case kErrPatchWelcome:
      return "Not yet implemented in zarvo, patches welcome";
    case kErrDecoderNotFound:
      return "Decoder not found";
    case kErrBug:
      return "Internal bug, should not have happened";
    default:
      break;
  }
  // -22 becomes strerror(22); the tag codes lie far below this range.
  if (code < 0 && code > -4096) return std::strerror(-code);
  return "Error number " + std::to_string(code) + " occurred";
}

}  // namespace zarvo
