// m4v_dc_thr: re-codes a data-partitioned MPEG-4 Part 2 stream with another
// intra_dc_vlc_thr K, 0..7 (ISO/IEC 14496-2 6.3.6, Table 6-21). An intra
// macroblock codes its DCs with the intra DC VLC in partition A (I-VOPs) or B
// (P-VOPs) while its running quantiser is below 11 + 2 * thr (always with 0,
// never with 7), else as the first TCOEF level of each block in the texture
// partition. Every macroblock whose DC coding differs between the input's
// threshold and K has its DCs moved, and the coded block pattern (mcbpc,
// cbpy) follows: a block codes TCOEF events while a level it codes there is
// not zero. Nothing else changes, so the two streams hold the same levels.
//
// The running quantiser is the quantiser of the previous coded macroblock,
// except for the first coded macroblock of a VOP or video packet, where it is
// the macroblock's own (after its dquant).
//
// usage: m4v_dc_thr K IN.m4v OUT.m4v
//
// Takes the raw streams ffmpeg's encoder writes with -data_partitioning 1:
// rectangular, progressive, 8-bit, H.263 quantisation, no reversible VLC,
// I- and P-VOPs; anything else is refused.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "codec/glitch/bitreader.h"
#include "codec/glitch/bitwriter.h"
#include "codec/mpeg4/driver.h"
#include "codec/mpeg4/mpeg4_tables.h"

namespace {

using zarvo::BitReader;
using zarvo::BitWriter;
using namespace zarvo::mpeg4;

constexpr uint32_t kDcMarker = 0x6B001;      // 19 bits
constexpr uint32_t kMotionMarker = 0x1F001;  // 17 bits
constexpr int kDquant[4] = {-1, -2, 1, 2};
constexpr int kStuffing = 20;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "m4v_dc_thr: %s\n", what);
  std::exit(1);
}

int bits_for(int n) { return std::max(1, static_cast<int>(std::bit_width(static_cast<unsigned>(n - 1)))); }

struct Vol {
  bool seen = false;
  int time_bits = 1;
  int mb_num = 0;
};

// video_object_layer() up to data_partitioned (ISO/IEC 14496-2 6.2.3).
Vol parse_vol(BitReader gb) {
  Vol v;
  gb.get_bits(1 + 8);  // random_accessible_vol, video_object_type_indication
  int verid = 1;
  if (gb.get_bits1()) {
    verid = static_cast<int>(gb.get_bits(4));
    gb.get_bits(3);
  }
  if (gb.get_bits(4) == 15) gb.get_bits(16);  // extended PAR
  if (gb.get_bits1()) {                       // vol_control_parameters
    gb.get_bits(3);
    if (gb.get_bits1()) gb.get_bits_long(79);  // vbv_parameters
  }
  if (gb.get_bits(2) != 0) fail("only rectangular layers");
  gb.get_bits1();
  const int resolution = static_cast<int>(gb.get_bits(16));
  if (resolution == 0) fail("vop_time_increment_resolution 0");
  v.time_bits = bits_for(resolution);
  gb.get_bits1();
  if (gb.get_bits1()) gb.get_bits(v.time_bits);  // fixed_vop_time_increment
  gb.get_bits1();
  const int width = static_cast<int>(gb.get_bits(13));
  gb.get_bits1();
  const int height = static_cast<int>(gb.get_bits(13));
  gb.get_bits1();
  v.mb_num = ((width + 15) / 16) * ((height + 15) / 16);
  if (gb.get_bits1()) fail("interlaced layers are not taken");
  gb.get_bits1();  // obmc_disable
  if (gb.get_bits(verid == 1 ? 1 : 2)) fail("sprites are not taken");
  if (gb.get_bits1()) fail("not_8_bit layers are not taken");
  if (gb.get_bits1()) fail("quant_type 1 is not taken");
  if (verid != 1) gb.get_bits1();  // quarter_sample
  if (!gb.get_bits1()) fail("complexity estimation is not taken");
  gb.get_bits1();  // resync_marker_disable
  if (!gb.get_bits1()) fail("the layer is not data-partitioned");
  if (gb.get_bits1()) fail("reversible VLC texture is not taken");
  if (verid != 1 && (gb.get_bits1() || gb.get_bits1())) fail("NEWPRED / reduced resolution are not taken");
  v.seen = true;
  return v;
}

bool dc_vlc(int running_qp, int thr) { return thr == 0 || (thr < 7 && running_qp < 11 + 2 * thr); }

int read_dc(BitReader& gb, int n) {
  const Mpeg4Vlcs& v = mpeg4_vlcs();
  const int size = (n < 4 ? v.f_dc_lum : v.f_dc_chrom).read(gb);
  if (size < 0) fail("invalid dct_dc_size");
  if (size == 0) return 0;
  const int diff = gb.get_xbits(size);
  if (size > 8) gb.get_bits1();
  return diff;
}

void skip_vector(BitReader& gb, int fcode) {
  for (int c = 0; c < 2; ++c) {
    const int m = mpeg4_vlcs().f_mvd.read(gb);
    if (m < 0) fail("invalid motion code");
    if (m) gb.get_bits(fcode);  // sign and residual
  }
}

struct Mb {
  bool coded = false, intra = false, vlc_in = true, vlc_out = true;
  int type = 0, cbp = 0, cbp_out = 0;
  uint32_t mcbpc = 0, after_mcbpc = 0, cbpy = 0, after_cbpy = 0, dc = 0, after_dc = 0;
  uint32_t tex[6] = {}, after_tex[6] = {};
  int16_t lv[6][64] = {};
};

// The rest of one video packet from partition A: read, then written with the
// DCs moved. `mb` counts the VOP's macroblocks.
void convert_packet(BitReader& gb, BitWriter& w, bool intra_vop, int fcode, int quant, int thr, int k, int mb_num,
                    int& mb) {
  const Mpeg4Vlcs& v = mpeg4_vlcs();
  std::vector<Mb> mbs;
  const uint32_t start = gb.index;
  int qp = quant;
  bool first = true;
  while (intra_vop ? gb.show_bits(19) != kDcMarker : gb.show_bits(17) != kMotionMarker) {
    if (mb >= mb_num || gb.bits_left() <= 0) fail("partition marker missing");
    Mb m;
    if (!intra_vop && gb.get_bits1()) {  // not_coded
      mbs.push_back(m);
      ++mb;
      continue;
    }
    m.mcbpc = gb.index;
    const int sym = (intra_vop ? v.f_mcbpc_intra : v.f_mcbpc_inter).read(gb);
    if (sym < 0) fail("invalid mcbpc");
    if (sym == kStuffing) continue;
    m.after_mcbpc = gb.index;
    m.coded = true;
    m.type = sym >> 2;
    m.cbp = sym & 3;
    m.intra = m.type >= 3;
    if (intra_vop) {
      const int before = qp;
      if (m.type == 4) qp = std::clamp(qp + kDquant[gb.get_bits(2)], 1, 31);
      m.vlc_in = dc_vlc(first ? qp : before, thr);
      m.vlc_out = dc_vlc(first ? qp : before, k);
      first = false;
      m.dc = gb.index;
      if (m.vlc_in)
        for (int n = 0; n < 6; ++n) m.lv[n][0] = static_cast<int16_t>(read_dc(gb, n));
      m.after_dc = gb.index;
    } else if (m.type < 3) {
      for (int i = 0; i < (m.type == 2 ? 4 : 1); ++i) skip_vector(gb, fcode);
    }
    mbs.push_back(m);
    ++mb;
  }
  gb.skip_bits(intra_vop ? 19 : 17);
  for (Mb& m : mbs) {
    if (!m.coded) continue;
    if (m.intra) gb.get_bits1();  // ac_pred_flag
    m.cbpy = gb.index;
    int cbpy = v.f_cbpy.read(gb);
    if (cbpy < 0) fail("invalid cbpy");
    m.after_cbpy = gb.index;
    m.cbp |= (m.intra ? cbpy : cbpy ^ 15) << 2;
    if (intra_vop) continue;
    const int before = qp;
    if (m.type == 1 || m.type == 4) qp = std::clamp(qp + kDquant[gb.get_bits(2)], 1, 31);
    if (m.intra) {
      m.vlc_in = dc_vlc(first ? qp : before, thr);
      m.vlc_out = dc_vlc(first ? qp : before, k);
      m.dc = gb.index;
      if (m.vlc_in)
        for (int n = 0; n < 6; ++n) m.lv[n][0] = static_cast<int16_t>(read_dc(gb, n));
      m.after_dc = gb.index;
    }
    first = false;
  }
  for (Mb& m : mbs) {
    if (!m.coded) continue;
    for (int n = 0; n < 6; ++n) {
      m.tex[n] = gb.index;
      if ((m.cbp >> (5 - n)) & 1) {
        const TcoefTable& t = m.intra ? tcoef_intra_table() : tcoef_inter_table();
        if (read_tcoef_levels(gb, t, m.intra && m.vlc_in ? 1 : 0, m.lv[n], nullptr, 0, 0) < 0) fail("invalid texture");
      }
      m.after_tex[n] = gb.index;
    }
    m.cbp_out = m.cbp;
    if (m.vlc_in != m.vlc_out) {
      m.cbp_out = 0;
      for (int n = 0; n < 6; ++n)
        for (int i = m.vlc_out ? 1 : 0; i < 64; ++i)
          if (m.lv[n][i]) m.cbp_out |= 1 << (5 - n);
    }
  }
  if (gb.bits_left() < 0) fail("the packet ends early");

  // Write: the input's bits up to each field that changes.
  uint32_t at = start;
  const auto upto = [&](uint32_t pos) {
    copy_bits(w, gb, at, pos);
    at = pos;
  };
  const auto write_dcs = [&](const Mb& m) {
    upto(m.dc);
    if (m.vlc_out)
      for (int n = 0; n < 6; ++n) {
        const int d = m.lv[n][0];
        const int size = d ? static_cast<int>(std::bit_width(static_cast<unsigned>(std::abs(d)))) : 0;
        const zarvo::VLCCode& c = (n < 4 ? kDcSizeLum : kDcSizeChrom)[static_cast<size_t>(size)];
        w.write(c.len, c.code);
        if (size) w.write(size, static_cast<uint32_t>(d < 0 ? d + (1 << size) - 1 : d));
        if (size > 8) w.write(1, 1);
      }
    at = m.after_dc;
  };
  for (const Mb& m : mbs) {
    if (m.vlc_in == m.vlc_out) continue;
    upto(m.mcbpc);
    const int sym = m.type * 4 + (m.cbp_out & 3);
    const zarvo::VLCCode& c =
        intra_vop ? kMcbpcIntra[static_cast<size_t>(sym - 12)] : kMcbpcInter[static_cast<size_t>(sym)];
    w.write(c.len, c.code);
    at = m.after_mcbpc;
    if (intra_vop) write_dcs(m);
  }
  for (const Mb& m : mbs) {
    if (m.vlc_in == m.vlc_out) continue;
    upto(m.cbpy);
    const zarvo::VLCCode& c = kCbpy[static_cast<size_t>(m.cbp_out >> 2)];
    w.write(c.len, c.code);
    at = m.after_cbpy;
    if (!intra_vop) write_dcs(m);
  }
  for (const Mb& m : mbs) {
    if (m.vlc_in == m.vlc_out) continue;
    for (int n = 0; n < 6; ++n) {
      upto(m.tex[n]);
      if ((m.cbp_out >> (5 - n)) & 1) write_tcoef_events(w, tcoef_intra_table(), m.lv[n], m.vlc_out ? 1 : 0);
      at = m.after_tex[n];
    }
  }
  upto(gb.index);
}

// One VOP (the bytes after its start code up to the next start code).
std::vector<uint8_t> convert_vop(const uint8_t* data, size_t size, const Vol& vol, int k) {
  std::vector<uint8_t> in(data, data + size);
  in.resize(size + 64, 0);
  std::vector<uint8_t> out(2 * size + 64, 0);
  BitReader gb;
  if (gb.init(in.data(), static_cast<int>(size)) < 0) fail("VOP too large");
  BitWriter w;
  w.start(out.data(), static_cast<int>(out.size()));
  gb.pb = &w;
  const int type = static_cast<int>(gb.get_bits(2));
  if (type != 0 && type != 1) fail("only I- and P-VOPs are taken");
  while (gb.get_bits1() && gb.bits_left() > 0) {
  }
  gb.get_bits1();
  gb.get_bits(vol.time_bits);
  gb.get_bits1();
  if (!gb.get_bits1()) return {data, data + size};  // vop_coded 0
  if (type == 1) gb.get_bits1();                    // vop_rounding_type
  gb.pb = nullptr;
  const int thr = static_cast<int>(gb.get_bits(3));  // intra_dc_vlc_thr
  w.write(3, static_cast<uint32_t>(k));
  gb.pb = &w;
  int quant = static_cast<int>(gb.get_bits(5));
  const int fcode = type == 1 ? static_cast<int>(gb.get_bits(3)) : 1;
  gb.pb = nullptr;
  int mb = 0;
  for (;;) {
    convert_packet(gb, w, type == 0, fcode, quant, thr, k, vol.mb_num, mb);
    // Stuffing (a 0, then 1s to the byte boundary) in both.
    gb.index = (gb.index + 8) & ~7u;
    w.write(1, 0);
    while (w.bits_count() & 7) w.write(1, 1);
    const int zeros = type == 0 ? 16 : 15 + fcode;
    if (gb.bits_left() < zeros + 1 || gb.show_bits_long(zeros + 1) != 1) break;
    gb.pb = &w;
    gb.get_bits_long(zeros + 1);                               // resync_marker
    mb = static_cast<int>(gb.get_bits(bits_for(vol.mb_num)));  // macroblock_number
    quant = static_cast<int>(gb.get_bits(5));                  // quant_scale
    if (gb.get_bits1()) {                                      // header_extension_code
      while (gb.get_bits1() && gb.bits_left() > 0) {
      }
      gb.get_bits1();
      gb.get_bits(vol.time_bits);
      gb.get_bits1();
      gb.get_bits(2);  // vop_coding_type
      gb.pb = nullptr;
      gb.get_bits(3);
      w.write(3, static_cast<uint32_t>(k));
      gb.pb = &w;
      if (type == 1) gb.get_bits(3);
    }
    gb.pb = nullptr;
  }
  w.flush();
  std::vector<uint8_t> vop(out.data(), out.data() + w.bits_count() / 8);
  const size_t rest = gb.index / 8;
  if (rest < size) vop.insert(vop.end(), data + rest, data + size);
  return vop;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: m4v_dc_thr K IN.m4v OUT.m4v");
  const int k = std::atoi(argv[1]);
  if (k < 0 || k > 7 || argv[1][0] == 0 || argv[1][1] != 0) fail("K is 0 to 7");
  std::ifstream f(argv[2], std::ios::binary);
  const std::vector<uint8_t> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (in.empty()) fail("cannot read the input");
  // Start codes: 00 00 01 xx.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < in.size(); ++i)
    if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1) starts.push_back(i);
  starts.push_back(in.size());
  std::vector<uint8_t> out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(starts[0]));
  Vol vol;
  for (size_t s = 0; s + 1 < starts.size(); ++s) {
    const size_t at = starts[s], end = starts[s + 1];
    const uint8_t code = in[at + 3];
    const uint8_t* body = in.data() + at + 4;
    const size_t size = end - at - 4;
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at),
               in.begin() + static_cast<std::ptrdiff_t>(at + 4));
    if (code >= 0x20 && code <= 0x2F) {
      std::vector<uint8_t> padded(body, body + size);
      padded.resize(size + 64, 0);
      BitReader gb;
      if (gb.init(padded.data(), static_cast<int>(size)) < 0) fail("header too large");
      vol = parse_vol(gb);
      out.insert(out.end(), body, body + size);
    } else if (code == 0xB6) {
      if (!vol.seen) fail("a VOP before its video object layer");
      const std::vector<uint8_t> vop = convert_vop(body, size, vol, k);
      out.insert(out.end(), vop.begin(), vop.end());
    } else {
      out.insert(out.end(), body, body + size);
    }
  }
  std::ofstream o(argv[3], std::ios::binary);
  o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!o) fail("cannot write the output");
  return 0;
}
