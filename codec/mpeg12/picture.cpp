// The frame of each MPEG-1/2 picture: opened at the picture's first slice
// with its timestamps, its type and the values of the features it exports
// (made in the shape of its macroblock grid) or imports (taken from its
// document entry), and closed, after the frame's warnings, when the frame
// goes to the codec context.
#include <memory>
#include <utility>

#include "codec/glitch/features.h"
#include "codec/mpeg12/context.h"
#include "codec/mpeg12/vlc_tables.h"

namespace zarvo::mpeg12 {
namespace {

// A new value of type T for feature f of the frame, owned by the frame.
template <class T>
T& record(FeatureFrame& out, int f) {
  auto v = std::make_shared<fv::FeatureValue>(std::in_place_type<T>);
  T& t = std::get<T>(*v);
  out.values[static_cast<size_t>(f)] = std::move(v);
  return t;
}
// The imported value of feature f when the entry holds one of type T.
template <class T>
const T* imported(const ImportedValues& in, int f) {
  const fv::FeatureValue* v = in[static_cast<size_t>(f)];
  return v ? std::get_if<T>(v) : nullptr;
}

}  // namespace

void open_picture(Mpeg12Context& s, const CodedPacket& pkt, const ImportedValues& in, bool new_picture) {
  FrameObjects& fo = s.frame;
  fo = FrameObjects{};
  fo.open = true;
  FeatureFrame& out = fo.out;
  out.pts = pkt.pts;
  out.pkt_dts = pkt.dts;
  out.pkt_pos = pkt.pos;
  out.width = s.width;
  out.height = s.height;
  const int t = s.picture_coding_type;
  out.pict_type = t == I_TYPE   ? PictureType::I
                  : t == P_TYPE ? PictureType::P
                  : t == B_TYPE ? PictureType::B
                                : PictureType::S;
  out.key_frame = t == I_TYPE;
  if (new_picture && (t == I_TYPE || t == P_TYPE)) s.ref_count = s.ref_count < 2 ? s.ref_count + 1 : 2;
  ++s.frame_number;
  const int W = s.mb_width, H = s.mb_height;

  if (s.exports(FEAT_INFO)) {
    fv::InfoValue& v = record<fv::InfoValue>(out, FEAT_INFO);
    v.pict_type.assign(1, picture_type_char(out.pict_type));
    v.mb_type.reset(H, W, kMbTypeLength);
    fo.info = &v;
  }
  if (s.exports(FEAT_MV)) {
    fo.mv = &record<fv::VectorField>(out, FEAT_MV);
    fo.mv->reset(H, W);
  } else if (s.imports(FEAT_MV)) {
    fo.in_mv = imported<fv::VectorField>(in, FEAT_MV);
  }
  if (s.exports(FEAT_QSCALE)) {
    fo.qscale = &record<fv::QscaleValue>(out, FEAT_QSCALE);
    const fv::PlaneShape plane{H, W, 1, 1};
    fo.qscale->mb.reset(1, 1, &plane);
  } else if (s.imports(FEAT_QSCALE)) {
    fo.in_qscale = imported<fv::QscaleValue>(in, FEAT_QSCALE);
  }
  if (s.exports(FEAT_Q_DCT)) {
    // Y: 2x2 blocks per macroblock; Cb, Cr: 1x1 (4:2:0), 2 rows (4:2:2),
    // 2x2 (4:4:4).
    const uint8_t crow = s.chroma_format == 1 ? 1 : 2;
    const uint8_t ccol = s.chroma_format == 3 ? 2 : 1;
    const fv::PlaneShape planes[3] = {
        {2 * H, 2 * W, 2, 2}, {crow * H, ccol * W, crow, ccol}, {crow * H, ccol * W, crow, ccol}};
    fv::CoefValue& v = record<fv::CoefValue>(out, FEAT_Q_DCT);
    v.scan.push_back(std::make_unique<fv::CoefScan>());
    fo.qdct = &v.scan[0]->data;
    fo.qdct->reset(3, 64, planes);
  } else if (s.imports(FEAT_Q_DCT)) {
    const fv::CoefValue* v = imported<fv::CoefValue>(in, FEAT_Q_DCT);
    // One scan: a {"scans": [...]} holder is not an MPEG picture's.
    if (v && !v->scans && v->scan.size() == 1 && v->scan[0] && v->scan[0]->data.element_len() == 64)
      fo.in_qdct = &v->scan[0]->data;
  }
  if (fo.mv || fo.in_mv || fo.qscale || fo.in_qscale || fo.qdct || fo.in_qdct)
    fo.decoded.assign(static_cast<size_t>(W) * static_cast<size_t>(H), 0);
  if (s.exports(FEAT_MB)) {
    fo.mb = &record<fv::MbValue>(out, FEAT_MB);
  } else if (s.imports(FEAT_MB)) {
    fo.in_mb = imported<fv::MbValue>(in, FEAT_MB);
  }
}

void close_picture(Mpeg12Context& s, DecoderContext& ctx) {
  FrameObjects& fo = s.frame;
  if (!fo.open) return;
  report_vector_clamps(s);
  report_unsized_macroblocks(s);
  if (fo.mv) fo.mv->prune();
  if (fo.qscale) fo.qscale->has_mb = fo.qs_mb_count != 0;
  output_frame(ctx, std::move(fo.out));
  s.frame = FrameObjects{};
}

}  // namespace zarvo::mpeg12
