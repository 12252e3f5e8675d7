#include "frontend/run.h"

#include "util/log.h"

namespace zarvo {

int glitch_main(int argc, char** argv) {
  av_log(nullptr, AV_LOG_FATAL, "No input file specified!\n");
  return -1;
}

}  // namespace zarvo
