// Selected features that no stream offers are named, and a selection of
// which nothing applies is refused; the default selection is never checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/selection.h"

namespace zarvo {
namespace {

const StreamOffer kMpeg4{"MPEG-4 part 2", true, 0x09};
const StreamOffer kMpeg2{"MPEG-2 video", true, 0x9b};
const StreamOffer kMjpeg{"MJPEG (Motion JPEG)", true, 0x67};
const StreamOffer kPcm{"PCM signed 16-bit little-endian", false, 0};
const StreamOffer kNoDecoder{nullptr, false, 0};

struct SelectionCase {
  const char* name;
  std::vector<const char*> selected;  // -f arguments; empty: the default selection
  std::vector<StreamOffer> streams;
  bool applies;
  std::vector<std::string> problems;
};

const SelectionCase kCases[] = {
    {"OfferedEverywhere", {"mv"}, {kMpeg4, kMpeg2}, true, {}},
    {"QdctOnMpeg4",
     {"q_dct"},
     {kMpeg4},
     false,
     {"Stream #0 (MPEG-4 part 2) does not offer q_dct; its decoder offers info, mv\n"}},
    {"MvOnJpeg",
     {"mv"},
     {kMjpeg},
     false,
     {"Stream #0 (MJPEG (Motion JPEG)) does not offer mv; its decoder offers info, q_dct, q_dc, dqt, dht\n"}},
    // One of two features applies: the other is named, the run goes on.
    {"QdcOnMpeg2WithMv",
     {"q_dc", "mv"},
     {kMpeg2},
     true,
     {"Stream #0 (MPEG-2 video) does not offer q_dc; its decoder offers info, q_dct, mv, qscale, mb\n"}},
    {"SeveralMissingInOneLine",
     {"q_dct", "qscale", "mv"},
     {kMpeg4},
     true,
     {"Stream #0 (MPEG-4 part 2) does not offer q_dct, qscale; its decoder offers info, mv\n"}},
    {"StreamThatDoesNotExist",
     {"mv:3"},
     {kMpeg4},
     false,
     {"Stream #3, selected for mv, does not exist: the input has 1 stream\n"}},
    {"StreamsCounted",
     {"mv:2", "info:2"},
     {kMpeg4, kPcm},
     false,
     {"Stream #2, selected for info, mv, does not exist: the input has 2 streams\n"}},
    {"StreamWithoutGlitchDecoder",
     {"mv:1"},
     {kMjpeg, kPcm},
     false,
     {"Stream #1 (PCM signed 16-bit little-endian) does not offer mv; zarvo glitches nothing in it\n"}},
    {"StreamWithoutDecoder",
     {"info:1"},
     {kMpeg2, kNoDecoder},
     false,
     {"Stream #1 (no decoder) does not offer info; zarvo glitches nothing in it\n"}},
    // Streams zarvo skips are not named again for an every-stream selection.
    {"EveryStreamSkipsUnglitchable", {"q_dc"}, {kMjpeg, kPcm, kNoDecoder}, true, {}},
    {"EveryStreamNoneOffers",
     {"mv"},
     {kMjpeg, kPcm},
     false,
     {"Stream #0 (MJPEG (Motion JPEG)) does not offer mv; its decoder offers info, q_dct, q_dc, dqt, dht\n"}},
    {"NoGlitchableStream", {"mv"}, {kPcm}, false, {}},
    {"ExplicitStreamThatOffers", {"mv:1"}, {kMjpeg, kMpeg4}, true, {}},
    // The default selection holds features no decoder has all of.
    {"DefaultSelection", {}, {kMjpeg, kMpeg4, kPcm}, true, {}},
};

class Selection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(Selection, Report) {
  const SelectionCase& c = GetParam();
  GlitchOptions o;
  for (const char* f : c.selected) ASSERT_EQ(select_feature(o, f), 0) << f;
  if (!o.selection_given) apply_default_selection(o);
  const SelectionReport r = check_selection(o.features, o.selection_given, c.streams);
  EXPECT_EQ(r.applies, c.applies);
  EXPECT_EQ(r.problems, c.problems);
}

INSTANTIATE_TEST_SUITE_P(Features, Selection, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SelectionCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zarvo
