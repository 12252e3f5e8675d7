#include "frontend/packet_loop.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/glitch/features.h"
#include "codec/glitch/schema.h"
#include "container/format.h"
#include "container/rewriter.h"
#include "frontend/apply_index.h"
#include "frontend/document.h"
#include "frontend/document_shape.h"
#include "frontend/packet_ops.h"
#include "frontend/progress.h"
#include "frontend/run_state.h"
#include "frontend/selection.h"
#include "util/error.h"
#include "util/log.h"

namespace zarvo {
namespace {

// Opens a decoder for every stream that has a glitch-capable one. False when
// none could be opened.
bool open_decoders(RunState& rs) {
  const GlitchOptions& o = rs.opt;
  bool any = false;
  rs.contexts.resize(rs.decoders.size());
  for (size_t i = 0; i < rs.decoders.size(); ++i) {
    const CodecEntry* dec = rs.decoders[i];
    if (!dec) continue;
    if (!(dec->capabilities & kCodecCapGlitch)) {
      log_msg(nullptr, kLogError, "Codec '%s' not supported by zarvo. Skipping\n", dec->long_name);
      continue;
    }
    auto ctx = codec_alloc_context(dec);
    codec_parameters_to_context(*ctx, rs.ic->streams[i]->codecpar);
    const std::map<std::string, std::string> opts = {{"thread_type", "frame"}};
    for (int f = 0; f < FEAT_COUNT; ++f) {
      const FeatureChoice& c = o.features[f];
      if (!c.selected || (c.stream != -1 && static_cast<size_t>(c.stream) != i)) continue;
      if (o.export_path) {
        ctx->glitch_masks.exports.add(f);
      } else if (o.apply_path) {
        ctx->glitch_masks.imports.add(f);
        ctx->glitch_masks.applies.add(f);
      }
    }
    ctx->glitch_masks.rewrite = rs.rewriter != nullptr;
    if (codec_open(*ctx, opts) < 0) {
      log_msg(nullptr, kLogError, "Failed to open decoder for '%s'. Skipping\n", dec->long_name);
      continue;
    }
    rs.contexts[i] = std::move(ctx);
    any = true;
  }
  return any;
}

// Names every selected feature that applies to no stream it was aimed at; a
// selection of which nothing applies anywhere fails the run, which would
// otherwise write frames without values (export) or change nothing (apply).
bool selection_applies(const RunState& rs) {
  const GlitchOptions& o = rs.opt;
  if (!o.export_path && !o.apply_path) return true;
  std::vector<StreamOffer> offers(rs.decoders.size());
  for (size_t i = 0; i < offers.size(); ++i) {
    const CodecEntry* dec = rs.decoders[i];
    offers[i] = {dec ? dec->long_name : nullptr, i < rs.contexts.size() && rs.contexts[i] != nullptr,
                 dec ? dec->glitch_features.bits() : 0u};
  }
  const SelectionReport r = check_selection(o.features, o.selection_given, offers);
  for (const std::string& line : r.problems) log_msg(nullptr, r.applies ? kLogWarning : kLogError, "%s", line.c_str());
  if (!r.applies)
    log_msg(nullptr, kLogFatal, "None of the selected features applies to a stream of the input: nothing to %s\n",
            o.export_path ? "export" : "apply");
  return r.applies;
}

}  // namespace

void decode_run(RunState& rs) {
  if (!open_decoders(rs)) {
    log_msg(nullptr, kLogFatal, "Error opening decoders.\n");
    rs.status = -1;
    return;
  }
  if (!selection_applies(rs)) {
    rs.status = -1;
    return;
  }
  ExportDocument* doc = rs.export_doc ? &*rs.export_doc : nullptr;
  if (doc)
    for (size_t i = 0; i < rs.contexts.size(); ++i)
      if (!rs.contexts[i]) doc->close_stream(i);
  // Apply: a document made for another codec or picture size is named.
  std::optional<ShapeCheck> shapes;
  if (rs.apply_doc) {
    shapes.emplace();
    for (size_t i = 0; i < rs.decoders.size(); ++i) {
      const CodecEntry* dec = rs.decoders[i];
      const CodecParameters& par = rs.ic->streams[i]->codecpar;
      shapes->add_stream(dec && rs.contexts[i], par.codec_id, dec ? dec->long_name : nullptr,
                         dec ? dec->glitch_features.bits() : 0u, par.width, par.height);
    }
  }
  ShapeCheck* shape_check = shapes ? &*shapes : nullptr;
  // The schema each stream's values follow, and the features its decoder
  // reads from the document.
  for (size_t i = 0; i < rs.contexts.size(); ++i) {
    if (!rs.contexts[i]) continue;
    // A decoder of no known family (an add-on) follows MPEG-1/2's schema.
    schema::Family family = schema::Family::Mpeg12;
    (void)schema::family_of(rs.contexts[i]->codec_id, &family);
    if (doc) doc->set_family(i, family);
    if (rs.apply_doc) {
      const DecoderContext& c = *rs.contexts[i];
      // (A selection may name features the decoder does not offer, or ones
      // its family's documents do not carry, such as JPEG's info: nothing
      // reads those.)
      FeatureSet offered = rs.decoders[i] ? rs.decoders[i]->glitch_features : FeatureSet{};
      for (int f = 0; f < FEAT_COUNT; ++f)
        if (!schema::feature(family, static_cast<FeatureId>(f)).offered) offered.remove(f);
      rs.apply_doc->set_reading(static_cast<int>(i), family, c.glitch_masks.imports & offered & c.glitch_typed);
    }
  }
  Progress progress(-1);
  if (progress.enabled() && rs.ic->pb) progress.set_total(rs.ic->pb->size());
  uint64_t packets = 0;
  PacketOps ops;  // the frame entries' "drop" and "repeat"
  PacketOp op;
  CodedPacket pkt;
  FeatureFrame frame;
  int read_ret = 0;
  while ((read_ret = format_read_frame(*rs.ic, pkt)) >= 0) {
    const int si = pkt.stream_index;
    if (si < 0 || static_cast<size_t>(si) >= rs.contexts.size() || !rs.contexts[si]) {
      pkt.unref();
      continue;
    }
    rs.packets_started = true;
    pkt.clear_features();
    if (rs.apply_doc) {
      // The shape check looks at the first entries of a stream only.
      const bool look = shape_check && shape_check->wants(static_cast<size_t>(si));
      EntrySeen seen;
      if (rs.apply_doc->fill_packet(pkt, look ? &seen : nullptr, &op) < 0) {
        // The values asked for cannot be applied: no output is made.
        log_msg(nullptr, kLogFatal, "Could not apply the json file %s\n", rs.opt.apply_path->c_str());
        pkt.unref();
        rs.status = -1;
        return;
      }
      if (look) shape_check->entry(static_cast<size_t>(si), seen);
    }
    const int ret = glitch_decode(rs.rewriter, *rs.contexts[si], frame, &pkt, static_cast<size_t>(si), doc, shape_check,
                                  &rs.counts);
    if (ret >= 0 && rs.apply_doc && rs.rewriter &&
        ops.packet(rs.rewriter, *rs.ic, *rs.contexts[si], pkt, op, rs.opt.input_name->c_str()) < 0) {
      pkt.unref();
      rs.status = -1;
      return;
    }
    pkt.unref();
    if (rs.apply_doc) {
      // Entries the decoder still holds for pictures to come stay alive.
      rs.apply_doc->set_hold(si, static_cast<size_t>(std::max(0, rs.contexts[si]->glitch_import_hold)));
      rs.apply_doc->packet_done(si);
    }
    if (progress.enabled()) progress.update(++packets, rs.ic->pb ? rs.ic->pb->tell() : -1);
    if (ret < 0) {
      log_msg(nullptr, kLogFatal, "quil_decode() failed\n");
      rs.status = -1;
      return;
    }
    // The document cannot be completed (a full disk): stop now rather than
    // decode the rest for nothing; finish() names the error.
    if (doc && doc->write_error() < 0) {
      progress.clear();
      rs.status = -1;
      return;
    }
  }
  // A packet larger than the allocation limit, or a read error of the
  // system: the input was not read to its end, which must not pass for a
  // complete run. (The end of the data and damaged data end it normally.)
  const int io_error = rs.ic->pb ? rs.ic->pb->error() : 0;
  if (read_ret == kErrNoMemory || io_error < 0) {
    progress.clear();
    log_msg(nullptr, kLogFatal, "Error reading '%s': %s\n", rs.opt.input_name->c_str(),
            error_text(read_ret == kErrNoMemory ? read_ret : io_error).c_str());
    rs.status = -1;
    return;
  }
  // Draining: the pictures held back for reordering; errors are ignored.
  for (size_t i = 0; i < rs.contexts.size(); ++i)
    if (rs.contexts[i])
      (void)glitch_decode(rs.rewriter, *rs.contexts[i], frame, nullptr, i, doc, shape_check, &rs.counts);
  progress.clear();
  if (rs.apply_doc && ops.finish() < 0) {
    rs.status = -1;
    return;
  }
  if (rs.apply_doc && rs.rewriter) {
    log_msg(nullptr, kLogInfo, "%zu of %zu packets were re-written with changed bytes\n", rs.counts.changed,
            rs.counts.rewritten);
    uint64_t clamped = 0;
    for (const auto& c : rs.contexts)
      if (c) clamped += c->glitch_values_clamped;
    log_msg(nullptr, kLogInfo, "%s", apply_summary(clamped, rs.apply_doc->ignored()).c_str());
  }
  // An export that found nothing to write is no success: no picture could
  // be decoded (data that only looked like a stream). The document holds
  // nothing and is not kept. (Pictures whose selected features carry no
  // values, such as lossless or arithmetic-coded JPEG scans, still export
  // their entries: the decoder names what it cannot read.)
  if (doc && rs.counts.exported_frames == 0) {
    log_msg(nullptr, kLogFatal, "No picture of the input could be decoded: nothing to export\n");
    rs.status = -1;
    rs.export_empty = true;
    return;
  }
  rs.status = 0;
}

int glitch_decode(Rewriter* q, DecoderContext& ctx, FeatureFrame& frame, const CodedPacket* pkt, size_t stream_index,
                  ExportDocument* doc, ShapeCheck* shapes, PacketCounts* counts) {
  int ret = decoder_send_packet(ctx, pkt);
  for (const DecoderContext::EarlierPacket& e : ctx.glitch_earlier) {
    if (!q) break;
    (void)output_add_replacement(q, e.pos, e.old_size, e.bytes.data(), static_cast<int>(e.bytes.size()));
    if (counts) {
      ++counts->rewritten;
      if (e.changed) ++counts->changed;
    }
  }
  ctx.glitch_earlier.clear();
  if (ret < 0) {
    log_msg(nullptr, kLogFatal, "send_packet() failed\n");
    ctx.glitch_packet.reset();
    ctx.glitch_packet_size = 0;
    return ret;
  }
  if (q && pkt && ctx.glitch_packet && ctx.glitch_packet_size >= 0) {
    // A packet without a file position (-1: a single image file read whole)
    // replaces the input from its start.
    (void)output_add_replacement(q, pkt->pos, pkt->size, ctx.glitch_packet.get(), ctx.glitch_packet_size);
    if (counts) {
      ++counts->rewritten;
      if (ctx.glitch_packet_size != pkt->size ||
          (pkt->size > 0 && std::memcmp(ctx.glitch_packet.get(), pkt->data, static_cast<size_t>(pkt->size)) != 0))
        ++counts->changed;
    }
  }
  ctx.glitch_packet.reset();
  ctx.glitch_packet_size = 0;
  for (;;) {
    ret = decoder_receive_frame(ctx, frame);
    if (ret == kErrTryAgain || ret == kErrEOF) return 0;
    if (ret < 0) {
      log_msg(nullptr, kLogFatal, "receive_frame() failed\n");
      return ret;
    }
    if (shapes) shapes->picture(stream_index, frame.width, frame.height);
    if (doc) {
      if (counts) ++counts->exported_frames;
      doc->add_frame(stream_index, frame);
    }
    frame.unref();
  }
}

}  // namespace zarvo
