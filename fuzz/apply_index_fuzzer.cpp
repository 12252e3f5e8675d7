// Fuzz target: the indexing apply reader against the whole-document reader.
// Both must accept and refuse the same texts (with the same description) and
// hand the packets the same values; a difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codec/glitch/features.h"
#include "codec/packet.h"
#include "frontend/apply_index.h"
#include "frontend/document.h"
#include "frontend/document_shape.h"
#include "frontend/json_scan.h"
#include "fuzz_input_file.h"
#include "util/error.h"
#include "util/log.h"

namespace {

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "apply_index_fuzzer: %s\n", what);
  std::abort();
}

std::string printed(json_object* o) { return o ? json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN) : "(none)"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarvo::log_set_level(zarvo::AV_LOG_QUIET);
  FuzzInputFile file(data, size);
  if (!file.ok()) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);

  zarvo::ApplyDocument whole;
  std::string whole_err;
  const int whole_ret = whole.parse(text.c_str(), text.size() + 1, "fuzz.json", &whole_err);

  // The scan must never take a text that json-c refuses. (Texts it refuses
  // and json-c takes, such as an unterminated comment after a number, where
  // json-c returns the number, are read whole by the index.)
  if (std::FILE* f = std::fopen(file.path().c_str(), "rb")) {
    const zarvo::DocumentIndex idx = zarvo::scan_document(f, nullptr);
    std::fclose(f);
    if (idx.result == zarvo::DocumentIndex::Result::Ok && whole_ret < 0) mismatch("scan accepts what json-c refuses");
    if (idx.result == zarvo::DocumentIndex::Result::Invalid && whole_ret == 0 && std::getenv("ZARVO_FUZZ_REPORT"))
      std::fprintf(stderr, "scan refuses what json-c accepts: %s\n", text.c_str());
  }

  zarvo::ApplyIndex index;
  std::string index_err;
  const int index_ret = index.load(file.path(), &index_err);
  if ((index_ret < 0) != (whole_ret < 0)) mismatch("load results differ");
  if (index_ret < 0) {
    if (index_err != whole_err) mismatch("error descriptions differ");
    return 0;
  }
  if (index.stream_count() != whole.stream_count()) mismatch("stream counts differ");
  // The entries also go through the document's shape check, as in a run.
  zarvo::ShapeCheck shapes;
  shapes.add_stream(true, zarvo::CodecID::MJPEG, "mjpeg", 0x67, 0, 0);
  shapes.add_stream(true, zarvo::CodecID::MPEG2VIDEO, "mpeg2video", 0x9b, 64, 48);
  shapes.add_stream(true, zarvo::CodecID::MPEG4, "mpeg4", 0x09, 0, 0);
  zarvo::CodedPacket a, b;
  for (int i = 0; i < 48; ++i) {
    a.stream_index = b.stream_index = i % 3;
    index.fill_packet(a);
    whole.fill_packet(b);
    shapes.entry(static_cast<size_t>(a.stream_index), a.features.data());
    if (i == 20) shapes.picture(static_cast<size_t>(a.stream_index), 33, 17);
    for (int f = 0; f < zarvo::FEAT_COUNT; ++f)
      if (printed(a.features[f]) != printed(b.features[f])) mismatch("slot values differ");
    index.packet_done(a.stream_index);
  }
  return 0;
}
