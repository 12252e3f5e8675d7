// An apply document made for another codec or picture size is named once
// per stream, with both shapes; a document made for the stream says nothing.
#include <gtest/gtest.h>

#include <string>

#include "codec/glitch/features.h"
#include "frontend/document_reader.h"
#include "frontend/document_shape.h"
#include "log_capture.h"

namespace zarvo {
namespace {

using testing_support::LogCapture;

// What the document reader sees of a frame entry, for a stream of `family`
// whose decoder reads the features of `typed` (none: every feature is only
// looked at).
struct Entry {
  explicit Entry(const char* json, schema::Family family = schema::Family::Mpeg12, FeatureSet typed = {}) {
    std::string err;
    ok = read_frame_entry(json, family, typed, &values, &err, &seen) == 0;
  }
  bool ok = false;
  EntryValues values;
  EntrySeen seen;
};

// info of a 4x3-macroblock picture with type strings of length 7 (MPEG-1/2)
// or 10 (MPEG-4 / H.263).
constexpr const char* kMpeg2Info =
    R"({"info":{"pict_type":"P","mb_type":{"data":[[["I      ",null,null,null],[null,null,null,null],)"
    R"([null,null,null,null]]]}}})";
constexpr const char* kMpeg4Info =
    R"({"info":{"pict_type":"P","mb_type":{"data":[[["   F f   S","   F f   S","   F f   S","   F f   S"],)"
    R"([null,null,null,null],[null,null,null,null]]]}}})";
constexpr const char* kMpeg2Info4Rows =
    R"({"info":{"mb_type":{"data":[[["I      ","I      ","I      ","I      "],[],[],[]]]}}})";
constexpr const char* kMvOnly =
    R"({"mv":{"forward":[[null,null,null,null],[[1,2],null,null,null],[null,null,null,null]]}})";
// q_dc of a JPEG whose first component has 4x4 blocks.
constexpr const char* kJpegQdc =
    R"({"q_dc":{"data":[[[1,2,3,4],[1,2,3,4],[1,2,3,4],[1,2,3,4]],[[1,2],[1,2]],[[1,2],[1,2]]],)"
    R"("luma_max":2047,"chroma_max":2047}})";
constexpr const char* kJpegTables = R"({"dqt":{"data":[[8,8,8]]},"dht":{"tables":[]}})";
// MPEG video q_dct: plane 0 holds two luma blocks per macroblock each way.
constexpr const char* kMpegQdct =
    R"({"q_dct":{"data":[[[[0],[0],[0],[0],[0],[0],[0],[0]],[[0],[0],[0],[0],[0],[0],[0],[0]],)"
    R"([[0],[0],[0],[0],[0],[0],[0],[0]],[[0],[0],[0],[0],[0],[0],[0],[0]],)"
    R"([[0],[0],[0],[0],[0],[0],[0],[0]],[[0],[0],[0],[0],[0],[0],[0],[0]]]]}})";

constexpr uint32_t kMpegMask = 0x9b, kMpeg4Mask = 0x09, kJpegMask = 0x67;

struct ShapeCase {
  const char* name;
  const char* entry;
  CodecID codec;
  uint32_t offered;
  int width, height;
  const char* warning;  // "" when the document fits
};

const ShapeCase kCases[] = {
    {"Mpeg2DocOnItsStream", kMpeg2Info, CodecID::MPEG2VIDEO, kMpegMask, 64, 48, ""},
    {"Mpeg2DocOnMpeg1", kMpeg2Info, CodecID::MPEG1VIDEO, kMpegMask, 56, 40, ""},
    {"Mpeg2DocOnMpeg4", kMpeg2Info, CodecID::MPEG4, kMpeg4Mask, 64, 48,
     "Stream #0 is dec, 64x48 (4x3 macroblocks), but the json file's entries for it were made for MPEG-1/2 video, "
     "4x3 macroblocks (64x48); values are applied by position, and what the entries do not cover keeps the "
     "stream's values\n"},
    {"Mpeg2DocOnLargerPicture", kMpeg2Info, CodecID::MPEG2VIDEO, kMpegMask, 320, 240,
     "Stream #0 is dec, 320x240 (20x15 macroblocks), but the json file's entries for it were made for a picture of "
     "4x3 macroblocks (64x48); values are applied by position, and what the entries do not cover keeps the "
     "stream's values\n"},
    // ISO/IEC 13818-2: a sequence that is not progressive counts 2 * ceil(48 / 32) rows.
    {"InterlacedRowCount", kMpeg2Info4Rows, CodecID::MPEG2VIDEO, kMpegMask, 64, 48, ""},
    {"RowCountOfNoSequence", kMpeg2Info4Rows, CodecID::MPEG2VIDEO, kMpegMask, 64, 80,
     "Stream #0 is dec, 64x80 (4x5 macroblocks), but the json file's entries for it were made for a picture of "
     "4x4 macroblocks (64x64); values are applied by position, and what the entries do not cover keeps the "
     "stream's values\n"},
    {"Mpeg4DocOnH263", kMpeg4Info, CodecID::H263, kMpeg4Mask, 64, 48, ""},
    {"Mpeg4DocOnMpeg2", kMpeg4Info, CodecID::MPEG2VIDEO, kMpegMask, 64, 48,
     "Stream #0 is dec, 64x48 (4x3 macroblocks), but the json file's entries for it were made for MPEG-4 Part 2 or "
     "H.263, 4x3 macroblocks (64x48); values are applied by position, and what the entries do not cover keeps the "
     "stream's values\n"},
    {"VectorsOnMpeg4", kMvOnly, CodecID::MPEG4, kMpeg4Mask, 64, 48, ""},
    {"VectorsOnJpeg", kMvOnly, CodecID::MJPEG, kJpegMask, 64, 48,
     "Stream #0 is dec, 64x48, but the json file's entries for it were made for MPEG video, 4x3 macroblocks (64x48); "
     "values are applied by position, and what the entries do not cover keeps the stream's values\n"},
    {"MpegCoefficientsOnMpeg2", kMpegQdct, CodecID::MPEG2VIDEO, kMpegMask, 64, 48, ""},
    {"MpegCoefficientsOnJpeg", kMpegQdct, CodecID::MJPEG, kJpegMask, 64, 48,
     "Stream #0 is dec, 64x48, but the json file's entries for it were made for MPEG video, 4x3 macroblocks "
     "(64x48); values are applied by position, and what the entries do not cover keeps the stream's values\n"},
    // A 4:2:0 JPEG codes whole MCUs: 4x4 blocks for 32x24, and for 25x17.
    {"JpegDocOnItsPicture", kJpegQdc, CodecID::MJPEG, kJpegMask, 32, 24, ""},
    {"JpegDocOnOddSize", kJpegQdc, CodecID::MJPEG, kJpegMask, 25, 17, ""},
    {"JpegDocOnLargerPicture", kJpegQdc, CodecID::MJPEG, kJpegMask, 64, 48,
     "Stream #0 is dec, 64x48, but the json file's entries for it were made for a picture of 4x4 blocks in its first "
     "component (about 32x32); values are applied by position, and what the entries do not cover keeps the stream's "
     "values\n"},
    {"JpegTablesOnMpeg2", kJpegTables, CodecID::MPEG2VIDEO, kMpegMask, 64, 48,
     "Stream #0 is dec, 64x48 (4x3 macroblocks), but the json file's entries for it were made for JPEG; values are "
     "applied by position, and what the entries do not cover keeps the stream's values\n"},
    // The values show no codec, but one the decoder does not offer.
    {"FeatureTheDecoderLacks", R"({"qscale":{"slice":[1]}})", CodecID::None, 0x09, 0, 0,
     "Stream #0 is dec, but the json file's entries for it were made for a codec with qscale; values are applied by "
     "position, and what the entries do not cover keeps the stream's values\n"},
};

class DocumentShape : public ::testing::TestWithParam<ShapeCase> {};

// The same finding whether the stream's decoder reads the entry's features
// typed (the reader builds their values) or not at all (it only looks).
TEST_P(DocumentShape, Warning) {
  const ShapeCase& c = GetParam();
  schema::Family family = schema::Family::Mpeg4;
  const bool known = schema::family_of(c.codec, &family);
  for (const FeatureSet typed : {FeatureSet{}, known ? FeatureSet::all() : FeatureSet{}}) {
    SCOPED_TRACE(typed.bits());
    Entry e(c.entry, family, typed);
    ASSERT_TRUE(e.ok) << c.entry;
    EntryShape shape;
    shape.merge(e.seen);
    EXPECT_EQ(ShapeCheck::mismatch(0, codec_family(c.codec), "dec", c.offered, c.width, c.height, shape), c.warning);
  }
}

INSTANTIATE_TEST_SUITE_P(Apply, DocumentShape, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ShapeCase>& i) { return std::string(i.param.name); });

// The stream's size may come with its first picture; the warning comes
// once, and entries without values do not decide anything.
TEST(DocumentShapeCheck, WaitsForThePictureSizeAndWarnsOncePerStream) {
  LogCapture log;
  ShapeCheck check;
  check.add_stream(true, CodecID::MJPEG, "MJPEG (Motion JPEG)", kJpegMask, 0, 0);
  check.add_stream(false, CodecID::PCM_S16LE, "PCM", 0, 0, 0);
  check.add_stream(true, CodecID::MPEG2VIDEO, "MPEG-2 video", kMpegMask, 64, 48);
  Entry empty("{}"), jpeg(kJpegQdc), mpeg4(kMpeg4Info);
  check.entry(0, empty.seen);
  check.entry(0, jpeg.seen);
  check.entry(1, mpeg4.seen);  // not checked
  EXPECT_EQ(log.all(), "");
  check.picture(0, 64, 48);
  check.entry(2, mpeg4.seen);  // the codec differs: no picture needed
  check.entry(0, jpeg.seen);
  check.picture(0, 64, 48);
  check.entry(2, mpeg4.seen);
  ASSERT_EQ(log.lines().size(), 2u) << log.all();
  EXPECT_EQ(log.lines()[0].level, kLogWarning);
  EXPECT_EQ(log.lines()[0].text.rfind("Stream #0 is MJPEG (Motion JPEG), 64x48, but ", 0), 0u) << log.all();
  EXPECT_EQ(log.lines()[1].text.rfind("Stream #2 is MPEG-2 video, 64x48 (4x3 macroblocks), but the json file's "
                                      "entries for it were made for MPEG-4 Part 2 or H.263",
                                      0),
            0u)
      << log.all();
}

}  // namespace
}  // namespace zarvo
