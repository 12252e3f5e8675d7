#include "frontend/selection.h"

#include <map>

#include "codec/glitch/features.h"

namespace zarvo {

SelectionReport check_selection(const FeatureSelection& selection, bool given,
                                const std::vector<StreamOffer>& streams) {
  SelectionReport r;
  if (!given) return r;
  r.applies = false;
  // Per stream index: the selected features that do not apply to it.
  std::map<size_t, uint32_t> missing;
  for (int f = 0; f < FEAT_COUNT; ++f) {
    const FeatureChoice& c = selection[static_cast<size_t>(f)];
    if (!c.selected) continue;
    const uint32_t bit = 1u << f;
    if (c.stream >= 0) {
      const auto i = static_cast<size_t>(c.stream);
      if (i < streams.size() && streams[i].open && (streams[i].features & bit))
        r.applies = true;
      else
        missing[i] |= bit;
      continue;
    }
    // Every stream: those without a glitch-capable decoder were named when
    // they were skipped; the others are named when they lack the feature.
    for (size_t i = 0; i < streams.size(); ++i) {
      if (!streams[i].open) continue;
      if (streams[i].features & bit)
        r.applies = true;
      else
        missing[i] |= bit;
    }
  }
  for (const auto& [i, mask] : missing) {
    const std::string wanted = feature_list(mask, ", ");
    if (i >= streams.size()) {
      r.problems.push_back("Stream #" + std::to_string(i) + ", selected for " + wanted +
                           ", does not exist: the input has " + std::to_string(streams.size()) +
                           (streams.size() == 1 ? " stream\n" : " streams\n"));
      continue;
    }
    const StreamOffer& s = streams[i];
    const std::string offers = s.open ? feature_list(s.features, ", ") : "";
    r.problems.push_back(
        "Stream #" + std::to_string(i) + " (" + (s.decoder ? s.decoder : "no decoder") + ") does not offer " + wanted +
        "; " +
        (offers.empty() ? std::string("zarvo glitches nothing in it\n") : "its decoder offers " + offers + "\n"));
  }
  return r;
}

}  // namespace zarvo
