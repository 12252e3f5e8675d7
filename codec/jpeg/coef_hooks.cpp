// The q_dct and q_dc hooks of a scan: the scan's values (the export grid
// made per scan, the imported grid found by the scan's index in the
// packet), their cells by plane, block row and column, the imported values
// taken and clamped to what the format codes, and the hooked blocks of
// sequential, first DC and DC refinement scans (T.81 F.2.2, G.1.2.1):
// save the writer, read, re-encode an imported value over the copied bits,
// record the exported value.
#include <cstring>
#include <memory>

#include "codec/glitch/features.h"
#include "codec/jpeg/decoder.h"
#include "codec/jpeg/entropy.h"

namespace zarvo::jpeg {

void MjpegDecoder::open_scan_objects(bool progressive_ac) {
  DecoderContext& ctx = *ctx_;
  exp_dct_ = ctx.exports(FEAT_Q_DCT);
  exp_dc_ = ctx.exports(FEAT_Q_DC);
  imp_dct_ = imp_dc_ = app_dct_ = app_dc_ = false;
  scan_out_ = nullptr;
  scan_in_ = nullptr;
  const int idx = packet_scans_ - 1;
  if (exp_dct_ || exp_dc_) {
    std::unique_ptr<fv::CoefScan> obj;
    if (!progressive_ac) {
      obj = std::make_unique<fv::CoefScan>();
      fv::PlaneShape shape[4];
      for (int k = 0; k < nb_scan_; ++k)
        shape[k] = fv::PlaneShape{mb_height_ * scomp_[k].v, mb_width_ * scomp_[k].h, static_cast<uint8_t>(scomp_[k].v),
                                  static_cast<uint8_t>(scomp_[k].h)};
      // q_dct: the 64 coefficients of a block; in a progressive DC scan the
      // one value the scan codes, as a one-entry list.
      obj->data.reset(nb_scan_, exp_dct_ && !progressive_ ? 64 : 1, shape);
      obj->data.reserve(obj->data.cells());  // a scan codes every block of its grid
      if (exp_dc_)
        obj->limit = {huff_[0][0].limit, huff_[0][1].limit, 0, 0};
      else
        obj->limit = {huff_[0][0].limit, huff_[0][1].limit, huff_[1][0].limit, huff_[1][1].limit};
    }
    scan_out_ = obj.get();
    std::shared_ptr<fv::FeatureValue>& slot = picture_.values[exp_dct_ ? FEAT_Q_DCT : FEAT_Q_DC];
    if (!slot && !progressive_) {
      fv::CoefValue v;
      v.with_dc = exp_dct_ && exp_dc_;
      v.scan.push_back(std::move(obj));
      slot = std::make_shared<fv::FeatureValue>(std::move(v));
      seq_plain_index_ = idx;
      return;
    }
    // Progressive frames, and a second scan in a packet: the value holds
    // {"scans": [one per scan, at its index in the packet]}.
    if (!slot) {
      fv::CoefValue v;
      v.with_dc = exp_dct_ && exp_dc_;
      slot = std::make_shared<fv::FeatureValue>(std::move(v));
    }
    auto& holder = std::get<fv::CoefValue>(*slot);
    if (!holder.scans) {
      holder.scans = true;
      std::unique_ptr<fv::CoefScan> plain = holder.scan.empty() ? nullptr : std::move(holder.scan[0]);
      holder.scan.clear();
      if (seq_plain_index_ >= 0) {
        holder.scan.resize(static_cast<size_t>(seq_plain_index_) + 1);
        holder.scan[static_cast<size_t>(seq_plain_index_)] = std::move(plain);
      }
      seq_plain_index_ = -1;
    }
    if (holder.scan.size() <= static_cast<size_t>(idx)) holder.scan.resize(static_cast<size_t>(idx) + 1);
    holder.scan[static_cast<size_t>(idx)] = std::move(obj);
    return;
  }
  if (progressive_ac || !(ctx.imports(FEAT_Q_DCT) || ctx.imports(FEAT_Q_DC))) return;
  const fv::CoefValue* src = imported<fv::CoefValue>(ctx.imports(FEAT_Q_DCT) ? FEAT_Q_DCT : FEAT_Q_DC);
  if (!src) return;
  const fv::CoefScan* obj = nullptr;
  if (src->scans) {
    if (static_cast<size_t>(idx) < src->scan.size()) obj = src->scan[static_cast<size_t>(idx)].get();
  } else if (!progressive_ && !seq_plain_used_) {
    obj = src->scan.empty() ? nullptr : src->scan[0].get();
    seq_plain_used_ = true;
  }
  if (!obj) return;
  scan_in_ = obj;
  imp_dct_ = ctx.imports(FEAT_Q_DCT);
  imp_dc_ = ctx.imports(FEAT_Q_DC);
  app_dct_ = imp_dct_ && ctx.applies(FEAT_Q_DCT) && tp_.writer;
  app_dc_ = imp_dc_ && ctx.applies(FEAT_Q_DC) && tp_.writer;
}

int32_t* MjpegDecoder::put_elem(int k, int row, int col) {
  return scan_out_ ? scan_out_->data.put(scan_out_->data.cell(k, row, col)) : nullptr;
}

// The document's grid has the shape of its text, which need not be the
// scan's: cells are looked up by row and column, and what lies outside is
// not given.
const int32_t* MjpegDecoder::imported_elem(int k, int row, int col, int* len) const {
  *len = scan_in_ ? scan_in_->data.element_len() : 0;
  return scan_in_ ? scan_in_->data.at(scan_in_->data.cell(k, row, col)) : nullptr;
}

// T.81 F.1.2.1.1 and F.1.2.2.1: DC differences of categories 0..11 and AC
// levels of sizes 1..10 at 8-bit precision; 12-bit frames are given
// categories and sizes up to 15. What lies beyond is written as the nearest
// value that can be coded, with a warning.
int32_t MjpegDecoder::clamp_value(int32_t v, bool dc, bool via_dct, int k, int row, int col, int pos) {
  const int32_t vmax = bits_ > 8 ? 32767 : dc ? 2047 : 1023;
  if (v >= -vmax && v <= vmax) return v;
  const int32_t c = v < 0 ? -vmax : vmax;
  if (pass_ == 0) {
    ++ctx_->glitch_values_clamped;
    if (++clamped_ <= kClampNamed) {
      if (dc)
        log_msg(ctx_, kLogWarning,
                "%s: frame %lld, plane %d, row %d, column %d: DC difference %d is outside -%d...%d; writing %d\n",
                via_dct ? "q_dct" : "q_dc", static_cast<long long>(frame_no_), k, row, col, v, vmax, vmax, c);
      else
        log_msg(ctx_, kLogWarning,
                "q_dct: frame %lld, plane %d, row %d, column %d: level %d at position %d is outside -%d...%d; "
                "writing %d\n",
                static_cast<long long>(frame_no_), k, row, col, v, pos, vmax, vmax, c);
    }
  }
  return c;
}

// A block of a sequential or a first DC scan with the
// q_dct / q_dc hooks: save the writer, read, take the imported values,
// re-encode them over the copied bits, record the exported values. In the
// passes with rebuilt tables every block of a component written with one of
// them is encoded, imported or not.
template <ScanMode kMode>
int MjpegDecoder::block_hooked(BitReader& gb, int k, int y, int x, int b) {
  const ScanComponent& sc = scomp_[k];
  const int row = y * sc.v + b / sc.h, col = x * sc.h + b % sc.h;
  const bool recode = recode_comps_ >> k & 1;
  BitWriter save;
  if (app_dct_ || app_dc_) save = *tp_.writer;
  const int cat = huff_[0][sc.td].decode(gb);
  if (cat < 0 || cat > 16) return block_error(y, x, sc.td, -1);
  int32_t d = cat ? gb.get_xbits(cat) : 0;
  // Values that come back as they were read keep the input's bits, also
  // where the input codes them in a way an encoder would not (a 16-zero run
  // before the end of block); not where the block is written with rebuilt
  // tables.
  const int32_t d_read = d;
  int len = 0;
  const int32_t* e = imp_dct_ || imp_dc_ ? imported_elem(k, row, col, &len) : nullptr;
  const int32_t* list = imp_dct_ ? e : nullptr;
  // The imported DC difference: entry 0 of a q_dct block, else the q_dc element.
  bool dc_given = false;
  if (list) {
    d = take_value(list[0], d_read, true, true, k, row, col, 0);
    dc_given = true;
  } else if (imp_dc_ && !imp_dct_ && e) {
    d = take_value(e[0], d_read, true, false, k, row, col, 0);
    dc_given = true;
  }
  const bool whole = kMode == ScanMode::kSequential && ((app_dct_ && list) || recode);
  if (!whole && ((app_dc_ && dc_given && d != d_read) || recode)) {
    BitWriter w = save;
    write_dc(w, d, sc.td);
    *tp_.writer = w;
  }
  if constexpr (kMode == ScanMode::kDcFirst) {
    if (exp_dc_)
      if (int32_t* o = put_elem(k, row, col)) *o = d;
    return 0;
  }
  int pos = 0;
  const HuffTable& ac = huff_[1][sc.ta];
  if (exp_dct_ && !whole) {
    // Export: the levels go straight into the block's element (zeros where
    // the block codes none); a block that cannot be read is not recorded.
    const int64_t cell = scan_out_ ? scan_out_->data.cell(k, row, col) : -1;
    int32_t* o = cell >= 0 ? scan_out_->data.put(cell) : nullptr;
    if (!o) {
      std::memset(block_, 0, sizeof block_);
      if (read_ac<true>(gb, ac, block_, &pos) < 0) return block_error(y, x, sc.td, pos);
      return 0;
    }
    if (read_ac<true>(gb, ac, o, &pos) < 0) {
      scan_out_->data.unput(cell);
      return block_error(y, x, sc.td, pos);
    }
    o[0] = d;
    return 0;
  }
  if (exp_dct_ || whole) {
    std::memset(block_, 0, sizeof block_);
    if (read_ac<true>(gb, ac, block_, &pos) < 0) return block_error(y, x, sc.td, pos);
  } else if (read_ac<false>(gb, ac, static_cast<int16_t*>(nullptr), &pos) < 0) {
    return block_error(y, x, sc.td, pos);
  }
  if (exp_dct_) {
    if (int32_t* o = put_elem(k, row, col)) {
      o[0] = d;
      for (int j = 1; j < 64; ++j) o[j] = block_[j];
    }
  } else if (exp_dc_) {
    if (int32_t* o = put_elem(k, row, col)) *o = d;
  }
  if (whole) {
    if (app_dct_ && list && len == 64 && !recode && d == d_read) {
      // The common case of an apply: the block comes back as it was read.
      int32_t diff = 0;
      for (int j = 1; j < 64; ++j) diff |= list[j] ^ block_[j];
      if (!diff) return 0;
    }
    // Positions 1..63; the end of block follows the last non-zero one. A
    // position the document gives no number for keeps the scan's.
    int last = 0;
    bool same = !recode && d == d_read;
    for (int j = 1; j < 64; ++j) {
      if (app_dct_ && list) {
        const auto v =
            static_cast<int16_t>(take_value(j < len ? list[j] : fv::kNone, block_[j], false, true, k, row, col, j));
        same = same && v == block_[j];
        block_[j] = v;
      }
      if (block_[j]) last = j;
    }
    if (same) return 0;
    BitWriter w = save;
    write_dc(w, d, sc.td);
    write_block(w, block_, last, sc);
    *tp_.writer = w;
  }
  return 0;
}

template int MjpegDecoder::block_hooked<ScanMode::kSequential>(BitReader&, int, int, int, int);
template int MjpegDecoder::block_hooked<ScanMode::kDcFirst>(BitReader&, int, int, int, int);

// DC successive approximation refinement (T.81 G.1.2.1): one bit per block.
void MjpegDecoder::block_refine(BitReader& gb, int k, int y, int x, int b) {
  const ScanComponent& sc = scomp_[k];
  const int row = y * sc.v + b / sc.h, col = x * sc.h + b % sc.h;
  BitWriter save;
  if (app_dct_ || app_dc_) save = *tp_.writer;
  int bit = static_cast<int>(gb.get_bits1());
  int len = 0;
  const int32_t* e = imp_dct_ || imp_dc_ ? imported_elem(k, row, col, &len) : nullptr;
  // Entry 0 of a q_dct block, or the q_dc element; none: the scan's bit.
  const int32_t v = e ? e[0] : fv::kNone;
  const bool have = v != fv::kNone;
  if (have) {
    // The scan codes one bit of each DC value: 0 or 1 is all it can hold.
    bit = v > 0 ? 1 : 0;
    if ((v < 0 || v > 1) && pass_ == 0) {
      ++ctx_->glitch_values_clamped;
      if (++clamped_ <= kClampNamed)
        log_msg(ctx_, kLogWarning,
                "%s: frame %lld, plane %d, row %d, column %d: %d in a DC refinement scan is outside 0...1 (the scan "
                "codes one bit of the DC value); writing %d\n",
                imp_dct_ ? "q_dct" : "q_dc", static_cast<long long>(frame_no_), k, row, col, v, bit);
    }
  }
  if (have && (app_dct_ || app_dc_)) {
    save.write(1, static_cast<uint32_t>(bit));
    *tp_.writer = save;
  }
  if (exp_dct_ || exp_dc_)
    if (int32_t* o = put_elem(k, row, col)) *o = bit;
}

}  // namespace zarvo::jpeg
