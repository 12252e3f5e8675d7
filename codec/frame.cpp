/*
 * Maps a picture type to one letter, with SI, SP and BI in lower case to keep them apart from I, P
 * and B.
 */
#include "codec/frame.h"

namespace zarvo {

char picture_type_char(PictureType t) {
  switch (t) {
    case PictureType::I:
      return 'I';
    case PictureType::P:
      return 'P';
    case PictureType::B:
      return 'B';
    case PictureType::S:
      return 'S';
    case PictureType::SI:
      return 'i';
    case PictureType::SP:
      return 'p';
    case PictureType::BI:
      return 'b';
    default:
      return '?';
  }
}

}  // namespace zarvo
