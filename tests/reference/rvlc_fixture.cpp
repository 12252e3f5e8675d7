// Test tool: MPEG-4 Part 2 streams whose data-partitioned VOPs code their
// texture with the reversible VLC (ISO/IEC 14496-2 Tables B-23/B-24), which
// no encoder installed here writes.
//
//   rvlc_fixture convert IN OUT
//     IN: a data-partitioned stream (rectangular, progressive, 8-bit, H.263
//     quantisation, I and P VOPs with intra_dc_vlc_thr 0 or 7). OUT: the same with
//     reversible_vlc set in the VOL and every block of every texture partition
//     coded again with the RVLC (each event with the table's code, else the
//     escape), the packet stuffing following. Nothing else changes.
//   rvlc_fixture entries OUT
//     OUT: a 128x96 data-partitioned stream coded with the ordinary tables, an
//     I-VOP whose blocks hold every event of the intra RVLC column, one per
//     block, and a P-VOP doing the same for the inter column, each with some
//     events that only the escape codes. Converted, a decoder must show the
//     same pictures: each RVLC entry checked once against an independent
//     decoder.
//   rvlc_fixture entries7 OUT
//     OUT: the same, with intra_dc_vlc_thr 7 in the I-VOP: every intra DC
//     (8, mid-grey at vop_quant 8) is the first event of its block's texture,
//     so every block is coded. (ffmpeg reads the DC codes of partition A in
//     every data-partitioned I-VOP, so only zarvo reads this one.)
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/glitch/bitreader.h"
#include "codec/glitch/bitwriter.h"
#include "codec/mpeg4/driver.h"
#include "codec/mpeg4/mpeg4_rvlc_tables.h"
#include "codec/mpeg4/mpeg4_tables.h"

namespace zarvo::mpeg4 {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kDcMarker = 0x6B001;      // 19 bits
constexpr uint32_t kMotionMarker = 0x1F001;  // 17 bits
constexpr int kStuffing = 20;                // mcbpc stuffing symbol

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "rvlc_fixture: %s\n", what);
  std::exit(1);
}

struct Vol {
  int time_bits = 1, mb_w = 0, mb_h = 0, quant_precision = 5;
  size_t rvlc_bit = 0;  // bit position in the file of reversible_vlc
};

// video_object_layer() up to reversible_vlc (ISO/IEC 14496-2 6.2.3), for the
// layers this tool takes.
Vol parse_vol(const Bytes& file, size_t at) {
  Vol v;
  BitReader gb;
  if (gb.init(&file[at], static_cast<int>(std::min<size_t>(file.size() - at, 64))) < 0) fail("VOL");
  gb.skip_bits(9);  // random_accessible_vol, video_object_type_indication
  int verid = 1;
  if (gb.get_bits1()) {
    verid = static_cast<int>(gb.get_bits(4));
    gb.skip_bits(3);
  }
  if (gb.get_bits(4) == 15) gb.skip_bits(16);  // aspect_ratio_info, par
  if (gb.get_bits1()) {                        // vol_control_parameters
    gb.skip_bits(3);                           // chroma_format, low_delay
    if (gb.get_bits1()) gb.skip_bits(79);      // vbv_parameters
  }
  if (gb.get_bits(2) != 0) fail("not a rectangular layer");
  gb.skip_bits1();
  const int resolution = static_cast<int>(gb.get_bits(16));
  v.time_bits = std::max(1, static_cast<int>(std::bit_width(static_cast<unsigned>(resolution - 1))));
  gb.skip_bits1();
  if (gb.get_bits1()) gb.skip_bits(v.time_bits);  // fixed_vop_rate
  gb.skip_bits1();
  const int width = static_cast<int>(gb.get_bits(13));
  gb.skip_bits1();
  const int height = static_cast<int>(gb.get_bits(13));
  gb.skip_bits1();
  v.mb_w = (width + 15) / 16;
  v.mb_h = (height + 15) / 16;
  if (gb.get_bits1()) fail("interlaced layer");
  gb.skip_bits1();  // obmc_disable
  if (gb.get_bits(verid == 1 ? 1 : 2)) fail("sprites");
  if (gb.get_bits1()) {  // not_8_bit
    v.quant_precision = static_cast<int>(gb.get_bits(4));
    if (gb.get_bits(4) != 8) fail("not 8-bit");
  }
  if (gb.get_bits1()) fail("MPEG quantisation");
  if (verid != 1) gb.skip_bits1();  // quarter_sample
  if (!gb.get_bits1()) fail("complexity estimation");
  gb.skip_bits1();  // resync_marker_disable
  if (!gb.get_bits1()) fail("not data-partitioned");
  v.rvlc_bit = 8 * at + static_cast<size_t>(gb.bits_count());
  if (gb.get_bits1()) fail("reversible_vlc is set already");
  return v;
}

int read_or_fail(const FlatVlc& t, BitReader& gb, const char* what) {
  const int sym = t.read(gb);
  if (sym < 0) fail(what);
  return sym;
}

void skip_dcs(BitReader& gb) {
  const Mpeg4Vlcs& v = mpeg4_vlcs();
  for (int n = 0; n < 6; ++n) {
    const int size = read_or_fail(n < 4 ? v.f_dc_lum : v.f_dc_chrom, gb, "dct_dc_size");
    if (size) gb.skip_bits(size + (size > 8 ? 1 : 0));
  }
}

void skip_vector(BitReader& gb, int f_code) {
  for (int c = 0; c < 2; ++c)
    if (read_or_fail(mpeg4_vlcs().f_mvd, gb, "motion_code")) gb.skip_bits(f_code);  // sign, residual
}

void put_stuffing(BitWriter& w) {
  w.write(1, 0);
  const int n = (8 - (w.bits_count() & 7)) & 7;
  if (n) w.write(n, (1u << n) - 1);
}

// One VOP (the bytes after its start code up to the next start code),
// re-coded; B- and S-VOPs are left as they are.
Bytes convert_vop(const Vol& vol, const uint8_t* data, size_t size) {
  Bytes in(data, data + size);
  in.resize(size + 64, 0);
  BitReader gb;
  if (gb.init(in.data(), static_cast<int>(size)) < 0) fail("VOP size");
  const int type = static_cast<int>(gb.get_bits(2));
  if (type > 1) return Bytes(data, data + size);
  while (gb.get_bits1()) {
  }  // modulo_time_base
  gb.skip_bits(1 + vol.time_bits + 1);
  if (!gb.get_bits1()) return Bytes(data, data + size);  // vop_coded 0
  if (type == 1) gb.skip_bits1();                        // vop_rounding_type
  // intra_dc_vlc_thr 0: every intra DC with the DC VLC, 7: as the first
  // texture event.
  const int thr = static_cast<int>(gb.get_bits(3));
  if (thr != 0 && thr != 7) fail("intra_dc_vlc_thr other than 0 and 7");
  const bool dc_vlc = thr == 0;
  gb.skip_bits(vol.quant_precision);
  const int f_code = type == 1 ? static_cast<int>(gb.get_bits(3)) : 1;
  const int mb_num = vol.mb_w * vol.mb_h;
  const Mpeg4Vlcs& v = mpeg4_vlcs();

  Bytes outbuf(2 * size + 256);
  BitWriter w;
  w.start(outbuf.data(), static_cast<int>(outbuf.size()));
  uint32_t copied = 0;
  struct Mb {
    int type, cbp;
  };
  std::vector<Mb> mbs;
  int mb = 0;
  for (;;) {
    // Partition A.
    mbs.clear();
    for (;;) {
      if (type == 0 ? gb.show_bits(19) == kDcMarker : gb.show_bits(17) == kMotionMarker) break;
      if (gb.bits_left() <= 0 || mb >= mb_num) fail("partition marker missing");
      if (type == 0) {
        const int sym = read_or_fail(v.f_mcbpc_intra, gb, "mcbpc");
        if (sym == kStuffing) continue;
        if (sym >> 2 == 4) gb.skip_bits(2);  // dquant
        if (dc_vlc) skip_dcs(gb);
        mbs.push_back(Mb{sym >> 2, sym & 3});
      } else if (gb.get_bits1()) {  // not_coded
        mbs.push_back(Mb{-1, 0});
      } else {
        const int sym = read_or_fail(v.f_mcbpc_inter, gb, "mcbpc");
        if (sym == kStuffing) continue;
        const int t = sym >> 2;
        for (int k = 0; k < (t == 2 ? 4 : t < 2 ? 1 : 0); ++k) skip_vector(gb, f_code);
        mbs.push_back(Mb{t, sym & 3});
      }
      ++mb;
    }
    gb.skip_bits(type == 0 ? 19 : 17);
    // Partition B.
    for (Mb& m : mbs) {
      if (m.type < 0) continue;
      const bool intra = m.type >= 3;
      if (intra) gb.skip_bits1();  // ac_pred_flag
      const int cbpy = read_or_fail(v.f_cbpy, gb, "cbpy");
      m.cbp |= (intra ? cbpy : 15 - cbpy) << 2;
      if (type == 1) {
        if (m.type == 1 || m.type == 4) gb.skip_bits(2);  // dquant
        if (intra && dc_vlc) skip_dcs(gb);
      }
    }
    // Partition C, coded again.
    copy_bits(w, gb, copied, gb.index);
    for (const Mb& m : mbs) {
      if (m.type < 0) continue;
      const bool intra = m.type >= 3;
      for (int n = 0; n < 6; ++n) {
        if (!((m.cbp >> (5 - n)) & 1)) continue;
        int16_t lv[64] = {};
        const int first = intra && dc_vlc ? 1 : 0;
        if (read_tcoef_levels(gb, intra ? tcoef_intra_table() : tcoef_inter_table(), first, lv, nullptr, 0, 0) < 0)
          fail("TCOEF");
        write_rvlc_events(w, intra, lv, first);
      }
    }
    // The packet's stuffing, then the next video packet header as it is.
    if (gb.get_bits1()) fail("stuffing");
    while (gb.index & 7)
      if (!gb.get_bits1()) fail("stuffing");
    put_stuffing(w);
    copied = gb.index;
    if (mb >= mb_num || gb.bits_left() < 24) break;
    const int zeros = type == 0 ? 16 : 15 + f_code;
    if (gb.get_bits(zeros) != 0 || !gb.get_bits1()) fail("resync_marker");
    mb = static_cast<int>(gb.get_bits(static_cast<int>(std::bit_width(static_cast<unsigned>(mb_num - 1)))));
    gb.skip_bits(vol.quant_precision);
    if (gb.get_bits1()) {  // header_extension_code
      while (gb.get_bits1()) {
      }
      gb.skip_bits(1 + vol.time_bits + 1 + 2 + 3 + (type == 1 ? 3 : 0));
    }
  }
  copy_bits(w, gb, copied, static_cast<uint32_t>(8 * size));
  w.flush();
  outbuf.resize(static_cast<size_t>(w.bits_count() / 8));
  return outbuf;
}

Bytes convert(const Bytes& file) {
  Bytes out;
  Vol vol;
  bool have_vol = false;
  size_t i = 0;
  auto next_start = [&](size_t from) {
    for (size_t k = from; k + 3 <= file.size(); ++k)
      if (file[k] == 0 && file[k + 1] == 0 && file[k + 2] == 1) return k;
    return file.size();
  };
  size_t at = next_start(0);
  out.insert(out.end(), file.begin(), file.begin() + static_cast<ptrdiff_t>(at));
  while (at < file.size()) {
    i = at;
    const size_t body = i + 4;
    if (body > file.size()) fail("truncated start code");
    const size_t end = next_start(body);
    const uint8_t code = file[i + 3];
    const size_t first_out = out.size();
    out.insert(out.end(), file.begin() + static_cast<ptrdiff_t>(i), file.begin() + static_cast<ptrdiff_t>(body));
    if (code >= 0x20 && code <= 0x2F) {
      vol = parse_vol(file, body);
      have_vol = true;
      out.insert(out.end(), file.begin() + static_cast<ptrdiff_t>(body), file.begin() + static_cast<ptrdiff_t>(end));
      const size_t bit = vol.rvlc_bit - 8 * i;
      out[first_out + bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    } else if (code == 0xB6) {
      if (!have_vol) fail("VOP before its VOL");
      const Bytes v = convert_vop(vol, &file[body], end - body);
      out.insert(out.end(), v.begin(), v.end());
    } else {
      out.insert(out.end(), file.begin() + static_cast<ptrdiff_t>(body), file.begin() + static_cast<ptrdiff_t>(end));
    }
    at = end;
  }
  return out;
}

// ---- entries --------------------------------------------------------------

void put_code(BitWriter& w, const VLCCode& c) { w.write(c.len, c.code); }

// One data-partitioned VOP in a single video packet: blocks[mb][n] holds
// the levels (scan order) of block n of macroblock mb, empty when not coded.
// dc_vlc: intra_dc_vlc_thr 0, the DCs coded in partition A (all 0, the
// blocks' levels from position 1); else 7, the DC the first texture event.
void write_vop(BitWriter& w, int index, bool intra, bool dc_vlc, int mb_num,
               const std::vector<std::vector<int16_t>>& blocks) {
  w.write32(0x1B6);
  w.write(2, intra ? 0 : 1);
  w.write(1, 0);  // modulo_time_base
  w.write(1, 1);
  w.write(5, static_cast<uint32_t>(index));  // vop_time_increment
  w.write(1, 1);
  w.write(1, 1);  // vop_coded
  if (!intra) w.write(1, 0);
  w.write(3, dc_vlc ? 0 : 7);  // intra_dc_vlc_thr
  w.write(5, 8);  // vop_quant
  if (!intra) w.write(3, 1);
  auto cbp_of = [&](int m) {
    int cbp = 0;
    for (int n = 0; n < 6; ++n)
      if (!blocks[static_cast<size_t>(m * 6 + n)].empty()) cbp |= 1 << (5 - n);
    return cbp;
  };
  for (int m = 0; m < mb_num; ++m) {
    const int cbp = cbp_of(m);
    if (intra) {
      put_code(w, kMcbpcIntra[static_cast<size_t>(cbp & 3)]);
      if (dc_vlc)
        for (int n = 0; n < 6; ++n) put_code(w, n < 4 ? kDcSizeLum[0] : kDcSizeChrom[0]);
    } else {
      w.write(1, 0);  // coded
      put_code(w, kMcbpcInter[static_cast<size_t>(cbp & 3)]);
      put_code(w, kMvd[0]);
      put_code(w, kMvd[0]);
    }
  }
  if (intra)
    w.write(19, kDcMarker);
  else
    w.write(17, kMotionMarker);
  for (int m = 0; m < mb_num; ++m) {
    const int cbp = cbp_of(m);
    if (intra) w.write(1, 0);  // ac_pred_flag
    put_code(w, kCbpy[static_cast<size_t>(intra ? cbp >> 2 : 15 - (cbp >> 2))]);
  }
  for (const std::vector<int16_t>& b : blocks)
    if (!b.empty())
      write_tcoef_events(w, intra ? tcoef_intra_table() : tcoef_inter_table(), b.data(), intra && dc_vlc ? 1 : 0);
  put_stuffing(w);
}

Bytes entries(bool dc_vlc) {
  constexpr int kMbW = 8, kMbH = 6, kMbNum = kMbW * kMbH;
  Bytes buf(1 << 16);
  BitWriter w;
  w.start(buf.data(), static_cast<int>(buf.size()));
  w.write32(0x1B0);
  w.write(8, 1);
  w.write32(0x1B5);
  w.write(1, 0);
  w.write(4, 1);  // visual_object_type: video
  w.write(1, 0);
  put_stuffing(w);
  w.write32(0x100);
  w.write32(0x120);
  w.write(1, 0);
  w.write(8, 1);
  w.write(1, 0);
  w.write(4, 1);  // square pixels
  w.write(1, 0);
  w.write(2, 0);
  w.write(1, 1);
  w.write(16, 25);  // vop_time_increment_resolution
  w.write(1, 1);
  w.write(1, 0);
  w.write(1, 1);
  w.write(13, 16 * kMbW);
  w.write(1, 1);
  w.write(13, 16 * kMbH);
  w.write(1, 1);
  w.write(1, 0);  // interlaced
  w.write(1, 1);  // obmc_disable
  w.write(1, 0);  // sprite_enable
  w.write(2, 0);  // not_8_bit, quant_type
  w.write(1, 1);  // complexity_estimation_disable
  w.write(1, 0);  // resync_marker_disable
  w.write(1, 1);  // data_partitioned
  w.write(1, 0);  // reversible_vlc
  w.write(1, 0);  // scalability
  put_stuffing(w);
  // Escapes: beyond the table's levels and runs. Levels up to the codable
  // limit in the I-VOP; in the P-VOP within what vop_quant 8 reconstructs
  // without saturation (decoders differ in where they saturate).
  static constexpr int kEscapes[][3] = {{0, 0, 28},  {0, 0, -127}, {0, 20, 1}, {0, 1, 100},  {1, 0, 6},
                                        {1, 45, -1}, {1, 2, 127},  {1, 62, 3}, {0, 3, 2047}, {1, 5, -1500}};
  for (int intra = 1; intra >= 0; --intra) {
    const int first = intra ? 1 : 0;
    std::vector<std::vector<int16_t>> blocks(6 * kMbNum);
    size_t b = 0;
    auto add = [&](int last, int run, int level) {
      std::vector<int16_t>& lv = blocks[b++];
      lv.assign(64, 0);
      lv[static_cast<size_t>(first + run)] = static_cast<int16_t>(level);
      // An event with LAST = 0 is followed by one that ends the block.
      if (!last) lv[static_cast<size_t>(std::min(63, first + run + 1))] = 1;
    };
    for (int i = 0; i < kRvlcCount; ++i) {
      const RvlcEvent& e = intra ? kRvlcTcoef[static_cast<size_t>(i)].intra : kRvlcTcoef[static_cast<size_t>(i)].inter;
      add(e.last, e.run, (i & 1) ? -e.level : e.level);
    }
    for (const auto& e : kEscapes)
      if (intra || std::abs(e[2]) <= 127) add(e[0], std::min(e[1], 62 - first), e[2]);
    if (intra && !dc_vlc)
      for (std::vector<int16_t>& lv : blocks) {
        if (lv.empty()) lv.assign(64, 0);
        lv[0] = 8;
      }
    write_vop(w, 1 - intra, intra, dc_vlc, kMbNum, blocks);
  }
  w.flush();
  buf.resize(static_cast<size_t>(w.bits_count() / 8));
  return buf;
}

}  // namespace
}  // namespace zarvo::mpeg4

int main(int argc, char** argv) {
  using zarvo::mpeg4::Bytes;
  const std::string mode = argc > 1 ? argv[1] : "";
  Bytes out;
  if (mode == "convert" && argc == 4) {
    std::ifstream f(argv[2], std::ios::binary);
    const Bytes in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!f.good() && !f.eof()) zarvo::mpeg4::fail("cannot read the input");
    out = zarvo::mpeg4::convert(in);
  } else if ((mode == "entries" || mode == "entries7") && argc == 3) {
    out = zarvo::mpeg4::entries(mode == "entries");
  } else {
    std::fprintf(stderr, "usage: rvlc_fixture convert IN OUT | rvlc_fixture entries OUT | rvlc_fixture entries7 OUT\n");
    return 2;
  }
  std::ofstream o(argv[argc - 1], std::ios::binary);
  o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return o.good() ? 0 : 1;
}
