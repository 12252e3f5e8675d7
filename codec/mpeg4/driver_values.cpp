// The frame driver's feature values of a picture: made (export) or bound
// (import) when it starts, handed out with the frame that leaves the
// decoder, in display order.
#include "codec/mpeg4/driver.h"

#include <algorithm>
#include <cstring>

#include "util/error.h"
#include "util/log.h"

namespace zarvo::mpeg4 {

namespace {

// Letters of a macroblock's info string (info_string()).
constexpr int kInfoWidth = 10;

}  // namespace

void FrameDriver::output(DecoderContext& ctx, FeatureFrame&& pic, int64_t dts) {
  pic.pkt_dts = dts;
  pic.values = {};
  if (!pending_.empty()) {
    pic.values = std::move(pending_.front());
    pending_.pop_front();
    if (auto* mv = pic.values[FEAT_MV] ? std::get_if<fv::VectorField>(pic.values[FEAT_MV].get()) : nullptr) mv->prune();
  }
  output_frame(ctx, std::move(pic));
}

void FrameDriver::start_values(DecoderContext& ctx, const CodedPacket& pkt) {
  StreamState& s = s_;
  PictureValues values{};
  s.info_mb_type = nullptr;
  s.mv.reset(nullptr, nullptr);
  s.mv_shape_warned = false;
  if (s.export_info) {
    fv::InfoValue info;
    info.pict_type.push_back(picture_type_char(s.pict_type));  // I, P, B or S
    info.mb_type.reset(s.mb_height, s.mb_width, kInfoWidth);
    values[FEAT_INFO] = std::make_shared<fv::FeatureValue>(std::move(info));
    s.info_mb_type = &std::get<fv::InfoValue>(*values[FEAT_INFO]).mb_type;
  }
  // The entry of the oldest packet whose picture has not been decoded.
  const ImportedValues in_values =
      (s.import_mv || s.import_qdct || s.import_qscale) ? imports_.take(pkt).values : ImportedValues{};
  if (s.export_mv) {
    fv::VectorField field;
    field.reset(s.mb_height, s.mb_width);
    values[FEAT_MV] = std::make_shared<fv::FeatureValue>(std::move(field));
    s.mv.reset(&std::get<fv::VectorField>(*values[FEAT_MV]), nullptr);
  } else if (s.import_mv) {
    const fv::FeatureValue* in = in_values[FEAT_MV];
    const auto* field = in ? std::get_if<fv::VectorField>(in) : nullptr;
    if (field) {
      s.mv.reset(nullptr, field);
    } else {
      log_msg(&ctx, kLogWarning, "mv: frame %lld has no vector object; keeping the bitstream's vectors\n",
              static_cast<long long>(s.picture_number));
      s.mv_shape_warned = true;
    }
  }
  s.qdct = nullptr;
  s.in_qdct = nullptr;
  s.qs = nullptr;
  s.in_qs = nullptr;
  if (s.export_qdct) {
    const int W = s.mb_width, H = s.mb_height;
    const fv::PlaneShape planes[3] = {{2 * H, 2 * W, 2, 2}, {H, W, 1, 1}, {H, W, 1, 1}};
    auto v = std::make_shared<fv::FeatureValue>(std::in_place_type<fv::CoefValue>);
    fv::CoefValue& c = std::get<fv::CoefValue>(*v);
    c.scan.push_back(std::make_unique<fv::CoefScan>());
    s.qdct = &c.scan[0]->data;
    s.qdct->reset(3, 64, planes);
    values[FEAT_Q_DCT] = std::move(v);
  } else if (s.import_qdct) {
    const fv::FeatureValue* in = in_values[FEAT_Q_DCT];
    const auto* c = in ? std::get_if<fv::CoefValue>(in) : nullptr;
    // One block array: a {"scans": [...]} holder is not a picture's of these codecs.
    if (c && !c->scans && c->scan.size() == 1 && c->scan[0] && c->scan[0]->data.element_len() == 64)
      s.in_qdct = &c->scan[0]->data;
  }
  if (s.export_qscale) {
    auto v = std::make_shared<fv::FeatureValue>(std::in_place_type<fv::QscaleValue>);
    s.qs = &std::get<fv::QscaleValue>(*v);
    const fv::PlaneShape plane{s.mb_height, s.mb_width, 1, 1};
    s.qs->mb.reset(1, 1, &plane);
    values[FEAT_QSCALE] = std::move(v);
  } else if (s.import_qscale) {
    const fv::FeatureValue* in = in_values[FEAT_QSCALE];
    s.in_qs = in ? std::get_if<fv::QscaleValue>(in) : nullptr;
  }
  s.qs_slice = s.qs_mb = 0;
  pending_.push_back(std::move(values));
}

// Output order: B pictures and low-delay streams at once, otherwise the
// previous reference picture.
void FrameDriver::output_picture(DecoderContext& ctx, const CodedPacket& pkt) {
  StreamState& s = s_;
  const bool is_b = s.pict_type == PictureType::B;
  FeatureFrame pic;
  pic.pts = pkt.pts;
  pic.pkt_dts = pkt.dts;
  pic.pkt_pos = pkt.pos;
  pic.width = s.width;
  pic.height = s.height;
  pic.pict_type = s.pict_type;
  pic.key_frame = s.pict_type == PictureType::I;
  if (is_b || s.low_delay) {
    if (!is_b && has_delayed_) {
      has_delayed_ = false;
      output(ctx, std::move(delayed_), pkt.dts);
    }
    output(ctx, std::move(pic), pkt.dts);
  } else {
    if (has_delayed_) output(ctx, std::move(delayed_), pkt.dts);
    delayed_ = pic;
    has_delayed_ = true;
  }
}

}  // namespace zarvo::mpeg4
