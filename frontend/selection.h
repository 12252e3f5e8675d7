// Does the feature selection ask for something the input's streams have?
//
// Only features selected with -f count (the default selection asks for
// every feature a decoder happens to have). A selected feature applies to a
// stream when the stream matches the selection's stream (or every stream is
// selected) and the stream's decoder is open and lists the feature in its
// supported-feature mask. Every selection that applies nowhere it was aimed
// is named: a stream index the input does not have, or a stream whose decoder
// lacks the feature, with the features that decoder does offer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "frontend/cmdline.h"

namespace zarvo {

// What one stream of the input offers.
struct StreamOffer {
  const char* decoder = nullptr;  // the decoder's long name; null when no decoder was found
  bool open = false;              // a glitch-capable decoder was opened for it
  uint32_t features = 0;          // the decoder's supported-feature mask
};

struct SelectionReport {
  std::vector<std::string> problems;  // one line each, ending in "\n"
  bool applies = true;                // some selected feature applies to some stream
};

// With `given` false (the default selection) nothing is reported.
SelectionReport check_selection(const FeatureSelection& selection, bool given, const std::vector<StreamOffer>& streams);

}  // namespace zarvo
