#include "frontend/common_options.h"

namespace zarvo {

std::optional<int> common_prescan(CommonOptions&, int, char**) { return std::nullopt; }

OptionTable common_option_entries(CommonOptions&) { return {}; }

void common_finish(CommonOptions& c) {
  if (c.report) std::fclose(c.report);
  c.report = nullptr;
}

}  // namespace zarvo
