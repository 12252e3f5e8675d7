// The document scanner against json-c's tokenizer, the oracle of the grammar
// apply documents are read in (tests/support/scan_differential.h): every
// short text of the structural characters, every number run in every place a
// number stands, and long integer rows (the scanner's fast path) with faults
// placed anywhere, read through buffers whose edges fall anywhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "frontend/json_scan.h"
#include "tests/support/scan_differential.h"
#include "tests/unit/text_fault.h"

namespace zarvo {
namespace {

using testing_support::scan_differs_from_json_c;

// Calls `f` with every text of up to `max_len` characters of `alphabet`.
template <class F>
void every_text(const std::string& alphabet, int max_len, F f) {
  std::string s;
  for (int len = 0; len <= max_len; ++len) {
    std::vector<size_t> digit(static_cast<size_t>(len), 0);
    for (;;) {
      s.resize(static_cast<size_t>(len));
      for (int i = 0; i < len; ++i) s[static_cast<size_t>(i)] = alphabet[digit[static_cast<size_t>(i)]];
      f(s);
      int i = 0;
      while (i < len && ++digit[static_cast<size_t>(i)] == alphabet.size()) digit[static_cast<size_t>(i++)] = 0;
      if (i == len) break;
    }
  }
}

struct AlphabetCase {
  const char* name;
  const char* alphabet;
  int max_len;
};

class ScanAgreesWithJsonC : public ::testing::TestWithParam<AlphabetCase> {};

TEST_P(ScanAgreesWithJsonC, OnEveryShortText) {
  int failures = 0;
  every_text(GetParam().alphabet, GetParam().max_len, [&](const std::string& text) {
    const std::string what = scan_differs_from_json_c(text);
    if (!what.empty() && ++failures <= 10) ADD_FAILURE() << "[" << text << "]: " << what;
  });
}

INSTANTIATE_TEST_SUITE_P(Alphabets, ScanAgreesWithJsonC,
                         ::testing::Values(AlphabetCase{"Structure", "[]{}\",:1 -/*", 4},
                                           AlphabetCase{"Literals", "[,nNuUlaAtrefsIi", 4},
                                           AlphabetCase{"Strings", "[\"'\\u0a/ xb]", 5},
                                           AlphabetCase{"CommentsAfterValues", "[]1/*\n, ", 5},
                                           AlphabetCase{"CommentsAfterNullRoot", "nul/*x", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// json-c reads a number as a run of "0123456789.+-eE", stops at some bytes
// of the run with an error, and converts what it read; what may follow a
// number depends on where it stands.
TEST(ScanAgreesWithJsonC, OnEveryNumberRunInEveryPlace) {
  const std::vector<std::pair<std::string, std::string>> places = {
      {"[", "]"}, {"[", ""}, {"", ""}, {"", " "}, {"{\"a\":", "}"}, {"[", "x]"}, {"[", "I]"}, {"[", "/"}};
  int failures = 0;
  every_text("01.+-eE", 5, [&](const std::string& run) {
    for (const auto& [before, after] : places) {
      const std::string text = before + run + after;
      const std::string what = scan_differs_from_json_c(text);
      if (!what.empty() && ++failures <= 10) ADD_FAILURE() << "[" << text << "]: " << what;
    }
  });
}

// Every way a long row of integers (the scanner's fast path) can go on
// after it: more numbers, the row's end, comments, faults (with white space
// after them, so that the fast path reads them).
TEST(ScanAgreesWithJsonC, OnEveryShortEndOfALongRow) {
  std::string row = "[";
  for (int i = 0; i < 30; ++i) row += std::to_string(i % 3 - 1) + ",  ";
  const std::string after(80, ' ');
  int failures = 0;
  every_text("1,] /*\n-", 5, [&](const std::string& end) {
    for (size_t buffer : {size_t{0}, size_t{197}}) {
      const std::string what = scan_differs_from_json_c(row + end + after, buffer);
      if (!what.empty() && ++failures <= 10) ADD_FAILURE() << "[" << end << "], buffer " << buffer << ": " << what;
    }
  });
}

// A document of long coefficient rows, as export writes them, with one
// byte replaced, inserted or removed at a random place, read whole and
// through small buffers.
TEST(ScanAgreesWithJsonC, OnLongRowsWithAFaultAnywhere) {
  std::string doc = "{\"streams\":[{\"frames\":[";
  for (int e = 0; e < 3; ++e) {
    doc += e ? ",{\"q_dct\":{\"data\":[[" : "{\"q_dct\":{\"data\":[[";
    for (int b = 0; b < 6; ++b) {
      doc += b ? ", [ " : "[ ";
      for (int i = 0; i < 64; ++i) doc += (i ? ",  " : "") + std::to_string((i * 37 + b * 11 + e) % 41 - 20);
      doc += " ]";
    }
    doc += "]]}}";
  }
  doc += "]}]}";
  ASSERT_EQ(scan_differs_from_json_c(doc), "");
  const std::string bytes = "0123456789 ,-.e]}[{\"/*\n\txI";
  std::mt19937 rng(17);
  int failures = 0;
  for (int n = 0; n < 1500; ++n) {
    std::string text = doc;
    const size_t at = rng() % text.size();
    const char c = bytes[rng() % bytes.size()];
    testing_support::one_byte_fault(text, at, c, rng);
    for (size_t buffer : {size_t{0}, size_t{65}, size_t{97}, size_t{300}}) {
      const std::string what = scan_differs_from_json_c(text, buffer);
      if (!what.empty() && ++failures <= 10)
        ADD_FAILURE() << "buffer " << buffer << ", fault at " << at << ": " << what << "\n"
                      << text.substr(at > 40 ? at - 40 : 0, 80);
    }
  }
}

// Coefficient blocks exactly as export prints them ("[ ", numbers right
// aligned in fields of five bytes, ", " between them, " ]"), which the
// scanner judges two fields at a time, with one byte replaced, inserted or
// removed anywhere: blocks of every length, numbers of every width, a sign
// anywhere in a field, the block's end at every field.
TEST(ScanAgreesWithJsonC, OnExportLayoutBlocksWithAFaultAnywhere) {
  std::mt19937 rng(23);
  const int widths[] = {1, 1, 1, 2, 3, 5, 6};
  auto block = [&](int n) {
    std::string b = "[ ";
    for (int i = 0; i < n; ++i) {
      const int w = widths[rng() % 7];
      int v = static_cast<int>(rng() % 100000);
      for (int k = w; k < 6; ++k) v /= 10;
      if (rng() % 3 == 0) v = -v;
      char f[16];
      std::snprintf(f, sizeof f, "%5d", v);
      b += (i ? ", " : "") + std::string(f);
    }
    return b + " ]";
  };
  std::string doc = "{\"streams\":[{\"frames\":[{\"q_dct\":{\"data\":[[";
  for (int n : {64, 1, 2, 3, 63, 64, 17, 64, 64}) doc += (doc.back() == '[' ? "" : ",\n    ") + block(n);
  doc += "]]}}]}]}";
  ASSERT_EQ(scan_differs_from_json_c(doc), "");
  const std::string bytes = "0123456789 ,-]x[\n";
  int failures = 0;
  for (int n = 0; n < 3000; ++n) {
    std::string text = doc;
    const size_t at = 30 + rng() % (text.size() - 40);
    const char c = bytes[rng() % bytes.size()];
    testing_support::one_byte_fault(text, at, c, rng);
    for (size_t buffer : {size_t{0}, size_t{300}, size_t{1000}}) {
      const std::string what = scan_differs_from_json_c(text, buffer);
      if (!what.empty() && ++failures <= 10)
        ADD_FAILURE() << "buffer " << buffer << ", fault at " << at << ": " << what << "\n"
                      << text.substr(at > 40 ? at - 40 : 0, 80);
    }
  }
}

// The index is the same whatever the buffer: entry ranges and errors are
// file offsets.
TEST(Scan, IndexDoesNotDependOnTheBuffer) {
  std::string doc = "\xEF\xBB\xBF{\"streams\":[{\"frames\":[";
  for (int e = 0; e < 40; ++e) doc += (e ? ", " : "") + std::string("{\"mv\":[") + std::to_string(e) + ", -1, 22]}";
  doc += "]}, 3, {\"frames\":7}]} x";
  const DocumentIndex whole = scan_document(doc);
  ASSERT_EQ(whole.error, ScanError::TrailingText);
  EXPECT_EQ(whole.error_offset, doc.size() - 1);
  const DocumentIndex ok = scan_document(doc.substr(0, doc.size() - 2));
  ASSERT_EQ(ok.result, DocumentIndex::Result::Ok);
  ASSERT_EQ(ok.streams.size(), 3u);
  EXPECT_EQ(ok.streams[1].kind, StreamIndex::Kind::NotObject);
  EXPECT_EQ(ok.streams[2].kind, StreamIndex::Kind::NoFrames);
  ASSERT_EQ(ok.streams[0].entries.size(), 40u);
  EXPECT_EQ(
      doc.substr(ok.streams[0].entries[39].begin, ok.streams[0].entries[39].end - ok.streams[0].entries[39].begin),
      "{\"mv\":[39, -1, 22]}");
  for (size_t buffer : {8, 65, 100, 257}) {
    const DocumentIndex b = scan_document(doc.substr(0, doc.size() - 2), buffer);
    ASSERT_EQ(b.result, DocumentIndex::Result::Ok) << buffer;
    ASSERT_EQ(b.streams.size(), 3u);
    for (size_t k = 0; k < 40; ++k) {
      EXPECT_EQ(b.streams[0].entries[k].begin, ok.streams[0].entries[k].begin) << buffer;
      EXPECT_EQ(b.streams[0].entries[k].end, ok.streams[0].entries[k].end) << buffer;
    }
    const DocumentIndex t = scan_document(doc, buffer);
    EXPECT_EQ(t.error_offset, whole.error_offset) << buffer;
  }
}

}  // namespace
}  // namespace zarvo
