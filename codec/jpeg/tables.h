// Constant tables of ITU-T T.81 | ISO/IEC 10918-1 used by the JPEG decoder.
#pragma once
#include <array>
#include <cstdint>

namespace zarvo::jpeg {

// A Huffman table as a DHT segment codes it (T.81 B.2.4.2): BITS, the number
// of codes of each length 1..16, and HUFFVAL, the symbols in code order.
struct HuffSpec {
  std::array<uint8_t, 16> bits;
  const uint8_t* vals;
  int nb_vals;
};

// T.81 Annex K.3.1, Table K.3: luminance DC differences.
extern const HuffSpec kDcLuminance;
// T.81 Annex K.3.1, Table K.4: chrominance DC differences.
extern const HuffSpec kDcChrominance;
// T.81 Annex K.3.2, Table K.5: luminance AC coefficients.
extern const HuffSpec kAcLuminance;
// T.81 Annex K.3.2, Table K.6: chrominance AC coefficients.
extern const HuffSpec kAcChrominance;

// Marker codes (T.81 Table B.1), the byte after 0xFF.
enum Marker : int {
  SOF0 = 0xC0,  // baseline DCT
  SOF1 = 0xC1,  // extended sequential DCT, Huffman
  SOF2 = 0xC2,  // progressive DCT, Huffman
  SOF3 = 0xC3,  // lossless, Huffman
  DHT = 0xC4,
  SOF5 = 0xC5,   // differential sequential DCT, Huffman (SOF6, SOF7 follow)
  JPG = 0xC8,    // reserved for extensions
  SOF9 = 0xC9,   // extended sequential DCT, arithmetic (SOF10, SOF11 follow)
  DAC = 0xCC,    // arithmetic conditioning tables
  SOF13 = 0xCD,  // differential sequential DCT, arithmetic (SOF14, SOF15 follow)
  SOF15 = 0xCF,
  RST0 = 0xD0,
  RST7 = 0xD7,
  SOI = 0xD8,
  EOI = 0xD9,
  SOS = 0xDA,
  DQT = 0xDB,
  DNL = 0xDC,
  DRI = 0xDD,
  APP0 = 0xE0,
  APP15 = 0xEF,
  SOF48 = 0xF7,  // JPEG-LS (ITU-T T.87)
  LSE = 0xF8,    // JPEG-LS parameters (ITU-T T.87)
  COM = 0xFE,
};

}  // namespace zarvo::jpeg
