#include "frontend/run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/glitch/features.h"
#include "container/format.h"
#include "container/format_foreign.h"
#include "container/rewriter.h"
#include "frontend/common_options.h"
#include "frontend/apply_index.h"
#include "frontend/document.h"
#include "frontend/progress.h"
#include "util/error.h"
#include "util/log.h"
#include "util/platform.h"

namespace zarvo {
namespace {

// Packets handed to the rewriter in this run, and those of them whose bytes
// differ from the input's.
size_t g_rewritten_packets = 0;
size_t g_changed_packets = 0;

// "-" names standard input or standard output.
std::string io_name(const std::string& name) { return name == "-" ? "pipe:" : name; }

bool is_pipe_name(const std::string& name) { return name == "-" || name.rfind("pipe:", 0) == 0; }

// Everything one run holds; released in reverse order by finish().
struct RunState {
  GlitchOptions& opt;
  int status = 0;

  std::unique_ptr<AVFormatContext> ic;
  bool input_opened = false;
  QUILOutput* rewriter = nullptr;
  std::vector<const CodecEntry*> decoders;
  std::vector<std::unique_ptr<AVCodecContext>> contexts;

  std::optional<ExportDocument> export_doc;
  std::optional<ApplyIndex> apply_doc;
  std::FILE* export_file = nullptr;
  bool export_created = false;  // the export file did not exist before this run

  explicit RunState(GlitchOptions& o) : opt(o) {}
};

// Refuses file names that would make the run destroy its own input: the
// output (or export) file is created anew before the input has been read.
bool check_distinct_files(const GlitchOptions& o) {
  const std::string& in = *o.input_name;
  const bool in_file = !is_pipe_name(in);
  const bool out_file = o.output_name && !is_pipe_name(*o.output_name);
  if (in_file && out_file && platform_same_file(in, *o.output_name)) {
    av_log(nullptr, AV_LOG_FATAL, "Output file '%s' is the same as the input file\n", o.output_name->c_str());
    return false;
  }
  if (out_file && o.apply_path && platform_same_file(*o.apply_path, *o.output_name)) {
    // The document would be read, then overwritten with the output.
    av_log(nullptr, AV_LOG_FATAL, "Output file '%s' is the same as the json file\n", o.output_name->c_str());
    return false;
  }
  if (in_file && o.export_path && platform_same_file(in, *o.export_path)) {
    av_log(nullptr, AV_LOG_FATAL, "Export file '%s' is the same as the input file\n", o.export_path->c_str());
    return false;
  }
  if (out_file && o.export_path && platform_same_file(*o.export_path, *o.output_name)) {
    av_log(nullptr, AV_LOG_FATAL, "Export file '%s' is the same as the output file\n", o.export_path->c_str());
    return false;
  }
  return true;
}

// "Could not open input file" with the reason: the system's error, the
// foreign container or stream the data was recognised as (with a command
// that converts it), or that no reader takes the data.
void report_input_failure(const AVFormatContext& ic, const std::string& opened, int err) {
  const AVFormatContext::OpenFailure& why = ic.open_failure;
  const char* name = opened.c_str();
  if (why.foreign) {
    av_log(nullptr, AV_LOG_FATAL, "Could not open input file '%s': zarvo does not read %s\n", name, why.foreign->what);
    av_log(nullptr, AV_LOG_FATAL, "%s with: %s\n", why.foreign->action, foreign_input_hint(*why.foreign, opened).c_str());
  } else if (why.empty) {
    av_log(nullptr, AV_LOG_FATAL, "Could not open input file '%s': the file is empty\n", name);
  } else if (why.no_reader) {
    av_log(nullptr, AV_LOG_FATAL,
           "Could not open input file '%s': not an AVI file, a JPEG image or a raw MPEG-1/2 or MPEG-4 video stream\n",
           name);
  } else if (why.reader) {
    av_log(nullptr, AV_LOG_FATAL, "Could not open input file '%s': the %s reader refused it: %s\n", name, why.reader,
           error_text(err).c_str());
  } else {
    av_log(nullptr, AV_LOG_FATAL, "Could not open input file '%s': %s\n", name, error_text(err).c_str());
  }
}

void check_run(const RunState& rs) {
  for (const CodecEntry* dec : rs.decoders) {
    if (!dec) continue;
    std::printf("\nQUIL support for codec '%s':\n", dec->long_name);
    for (int f = 0; f < FEAT_COUNT; ++f)
      if (dec->quil_features & (1u << f)) std::printf("\t[%-10s]: %s\n", feature_name(f), feature_description(f));
  }
  std::fflush(stdout);
}

// Opens a decoder for every stream that has a glitch-capable one. False when
// none could be opened.
bool open_decoders(RunState& rs) {
  const GlitchOptions& o = rs.opt;
  bool any = false;
  rs.contexts.resize(rs.decoders.size());
  for (size_t i = 0; i < rs.decoders.size(); ++i) {
    const CodecEntry* dec = rs.decoders[i];
    if (!dec) continue;
    if (!(dec->capabilities & AV_CODEC_CAP_QUIL)) {
      av_log(nullptr, AV_LOG_ERROR, "Codec '%s' not supported by zarvo. Skipping\n", dec->long_name);
      continue;
    }
    auto ctx = codec_alloc_context(dec);
    codec_parameters_to_context(*ctx, rs.ic->streams[i]->codecpar);
    const std::map<std::string, std::string> opts = {{"thread_type", "frame"}};
    for (int f = 0; f < FEAT_COUNT; ++f) {
      const FeatureChoice& c = o.features[f];
      if (!c.selected || (c.stream != -1 && static_cast<size_t>(c.stream) != i)) continue;
      if (o.export_path) {
        ctx->quil_export_mask |= uint64_t{1} << f;
      } else if (o.apply_path) {
        ctx->quil_import_mask |= uint64_t{1} << f;
        ctx->quil_apply_mask |= uint64_t{1} << f;
      }
    }
    if (rs.rewriter) ctx->quil_apply_mask |= kQuilOutputFlag;
    if (codec_open(*ctx, opts) < 0) {
      av_log(nullptr, AV_LOG_ERROR, "Failed to open decoder for '%s'. Skipping\n", dec->long_name);
      continue;
    }
    rs.contexts[i] = std::move(ctx);
    any = true;
  }
  return any;
}

void decode_run(RunState& rs) {
  if (!open_decoders(rs)) {
    av_log(nullptr, AV_LOG_FATAL, "Error opening decoders.\n");
    rs.status = -1;
    return;
  }
  ExportDocument* doc = rs.export_doc ? &*rs.export_doc : nullptr;
  if (doc)
    for (size_t i = 0; i < rs.contexts.size(); ++i)
      if (!rs.contexts[i]) doc->close_stream(i);
  Progress progress(-1);
  if (progress.enabled() && rs.ic->pb) progress.set_total(rs.ic->pb->size());
  uint64_t packets = 0;
  CodedPacket pkt;
  AVFrame frame;
  while (format_read_frame(*rs.ic, pkt) >= 0) {
    const int si = pkt.stream_index;
    if (si < 0 || static_cast<size_t>(si) >= rs.contexts.size() || !rs.contexts[si]) {
      pkt.unref();
      continue;
    }
    pkt.clear_features();
    if (rs.apply_doc) rs.apply_doc->fill_packet(pkt);
    const int ret = quil_decode(rs.rewriter, *rs.contexts[si], frame, &pkt, static_cast<size_t>(si), doc);
    pkt.unref();
    if (rs.apply_doc) {
      // Entries the decoder still holds for pictures to come stay alive.
      rs.apply_doc->set_hold(si, static_cast<size_t>(std::max(0, rs.contexts[si]->quil_import_hold)));
      rs.apply_doc->packet_done(si);
    }
    if (progress.enabled()) progress.update(++packets, rs.ic->pb ? rs.ic->pb->tell() : -1);
    if (ret < 0) {
      av_log(nullptr, AV_LOG_FATAL, "quil_decode() failed\n");
      rs.status = -1;
      return;
    }
  }
  // Draining: the pictures held back for reordering; errors are ignored.
  for (size_t i = 0; i < rs.contexts.size(); ++i)
    if (rs.contexts[i]) (void)quil_decode(rs.rewriter, *rs.contexts[i], frame, nullptr, i, doc);
  progress.clear();
  if (rs.apply_doc && rs.rewriter)
    av_log(nullptr, AV_LOG_INFO, "%zu of %zu packets were re-written with changed bytes\n", g_changed_packets,
           g_rewritten_packets);
  rs.status = 0;
}

// Run setup from the opening of files on; fills rs.status. Returns a status
// to end the process with at once (the apply document does not parse).
std::optional<int> setup_and_run(RunState& rs) {
  GlitchOptions& o = rs.opt;
  if (!check_distinct_files(o)) {
    rs.status = -1;
    return std::nullopt;
  }
  if (!o.selection_given) apply_default_selection(o);

  if (o.export_path) {
    // Opened now, so that an unwritable name fails first, but emptied only
    // once the input is open: a mistyped command line (the media file given
    // to -e) must not destroy an existing file.
    errno = 0;
    rs.export_file = platform_open_for_writing(*o.export_path, &rs.export_created);
    if (!rs.export_file) {
      av_log(nullptr, AV_LOG_FATAL, "Could not open json file %s: %s\n", o.export_path->c_str(),
             error_text(AVERROR(errno ? errno : EIO)).c_str());
      rs.status = -1;
      return std::nullopt;
    }
    rs.export_doc.emplace(*o.input_name, o.test_flag != 0);
  } else if (o.apply_path) {
    std::string parse_error;
    ApplyIndex doc;
    const int ret = doc.load(*o.apply_path, &parse_error);
    if (ret == kErrInvalidData) {
      av_log(nullptr, AV_LOG_FATAL, "json_tokener_parse_ex error: %s\n", parse_error.c_str());
      return 1;
    }
    if (ret == kErrNoMemory) {
      av_log(nullptr, AV_LOG_FATAL, "Could not read json file %s: %s\n", o.apply_path->c_str(),
             error_text(ret).c_str());
      rs.status = -1;
      return std::nullopt;
    }
    if (ret < 0) {
      av_log(nullptr, AV_LOG_FATAL, "Could not open json file %s: %s\n", o.apply_path->c_str(),
             error_text(ret).c_str());
      rs.status = -1;
      return std::nullopt;
    }
    rs.apply_doc.emplace(std::move(doc));
  }

  rs.ic = std::make_unique<AVFormatContext>();
  if (o.output_name) {
    if (output_open(&rs.rewriter, rs.ic.get(), io_name(*o.output_name)) < 0) {
      rs.rewriter = nullptr;
      rs.status = -1;
      return std::nullopt;
    }
  }
  const std::string in = io_name(*o.input_name);
  if (const int ret = format_open_input(*rs.ic, in); ret < 0) {
    report_input_failure(*rs.ic, in, ret);
    rs.status = -1;
    return std::nullopt;
  }
  rs.input_opened = true;
  if (rs.export_file) {
    if (const int e = platform_truncate(rs.export_file); e != 0) {
      av_log(nullptr, AV_LOG_FATAL, "Could not open json file %s: %s\n", o.export_path->c_str(),
             error_text(AVERROR(e)).c_str());
      rs.export_doc.reset();  // nothing is written over what the file holds
      rs.status = -1;
      return std::nullopt;
    }
    // The document is written while it is built (memory stays bounded);
    // write errors are reported when it is complete.
    (void)rs.export_doc->stream_to(rs.export_file);
  }
  if (format_find_stream_info(*rs.ic) < 0) {
    av_log(nullptr, AV_LOG_FATAL, "Failed to retrieve input stream information\n");
    rs.status = -1;
    return std::nullopt;
  }
  format_dump(*rs.ic, in);
  if (!rs.ic->iformat || !(rs.ic->iformat->flags & AVFMT_QUIL)) {
    av_log(nullptr, AV_LOG_FATAL, "Format '%s' not supported by zarvo.\n",
           rs.ic->iformat ? rs.ic->iformat->name : "unknown");
    rs.status = -1;
    return std::nullopt;
  }

  for (size_t i = 0; i < rs.ic->streams.size(); ++i) {
    const CodecEntry* dec = find_decoder(rs.ic->streams[i]->codecpar.codec_id);
    if (!dec) av_log(nullptr, AV_LOG_ERROR, "Failed to find decoder for stream %zu. Skipping\n", i);
    rs.decoders.push_back(dec);
    if (rs.export_doc) rs.export_doc->add_stream(i);
  }

  if (!o.output_name && !o.export_path) {
    check_run(rs);
    rs.status = 0;
  } else {
    decode_run(rs);
  }
  return std::nullopt;
}

void finish(RunState& rs) {
  if (rs.export_file) {
    // A run that could not open its input leaves an existing file as it was;
    // a file it created gets the document as far as it was built.
    const bool keep_old = !rs.input_opened && !rs.export_created;
    if (keep_old) rs.export_doc.reset();
    if (rs.export_doc && rs.export_doc->write(rs.export_file) < 0)
      av_log(nullptr, AV_LOG_ERROR, "Error writing json file %s\n", rs.opt.export_path->c_str());
    if (std::fclose(rs.export_file) != 0)
      av_log(nullptr, AV_LOG_ERROR, "Error writing json file %s\n", rs.opt.export_path->c_str());
    rs.export_file = nullptr;
  }
  rs.export_doc.reset();
  if (rs.rewriter) {
    if (rs.input_opened) (void)output_finalize(rs.rewriter);
    output_free(&rs.rewriter);
    if (rs.ic) rs.ic->quil = nullptr;
  }
  rs.contexts.clear();
  if (rs.ic && rs.input_opened) format_close_input(*rs.ic);
  rs.ic.reset();
  rs.apply_doc.reset();
}

}  // namespace

int quil_decode(QUILOutput* q, AVCodecContext& ctx, AVFrame& frame, const CodedPacket* pkt, size_t stream_index,
                ExportDocument* doc) {
  int ret = decoder_send_packet(ctx, pkt);
  if (ret < 0) {
    av_log(nullptr, AV_LOG_FATAL, "send_packet() failed\n");
    ctx.quil_packet.reset();
    ctx.quil_packet_size = 0;
    return ret;
  }
  if (q && pkt && ctx.quil_packet && ctx.quil_packet_size >= 0) {
    // A packet without a file position (-1: a single image file read whole)
    // replaces the input from its start.
    (void)output_add_replacement(q, pkt->pos, pkt->size, ctx.quil_packet.get(), ctx.quil_packet_size);
    ++g_rewritten_packets;
    if (ctx.quil_packet_size != pkt->size ||
        (pkt->size > 0 && std::memcmp(ctx.quil_packet.get(), pkt->data, static_cast<size_t>(pkt->size)) != 0))
      ++g_changed_packets;
  }
  ctx.quil_packet.reset();
  ctx.quil_packet_size = 0;
  for (;;) {
    ret = decoder_receive_frame(ctx, frame);
    if (ret == kErrTryAgain || ret == kErrEOF) return 0;
    if (ret < 0) {
      av_log(nullptr, AV_LOG_FATAL, "receive_frame() failed\n");
      return ret;
    }
    if (doc) doc->add_frame(stream_index, frame);
    frame.unref();
  }
}

int glitch_run(GlitchOptions& o) {
  if (o.export_path && o.apply_path) {
    av_log(nullptr, AV_LOG_FATAL, "Only one of -e or -a may be used!\n");
    return -1;
  }
  if (!o.input_name) {
    av_log(nullptr, AV_LOG_FATAL, "No input file specified!\n");
    return -1;
  }
  if (o.apply_path && !o.output_name) {
    // Without an output the values would go nowhere: a command-line error,
    // not a check run that ends in success.
    av_log(nullptr, AV_LOG_FATAL, "Apply (-a) needs an output file\n");
    return 1;
  }
  RunState rs(o);
  g_rewritten_packets = g_changed_packets = 0;
  const std::optional<int> exit_now = setup_and_run(rs);
  if (exit_now) return *exit_now;
  finish(rs);
  return rs.status;
}

int glitch_main(int argc, char** argv) {
  log_set_flags(AV_LOG_SKIP_REPEATED);
  std::vector<std::string> storage;
  std::vector<char*> args;
  platform_utf8_arguments(argc, argv, &storage, &args);
  argc = static_cast<int>(storage.size());

  CommonOptions common;
  if (const auto end = common_prescan(common, argc, args.data())) {
    common_finish(common);
    return *end;
  }

  GlitchOptions o;
  OptionTable table = common_option_entries(common);
  for (auto& e : glitch_option_entries(o)) table.push_back(std::move(e));
  common.table = &table;
  const ParseOutcome r = parse_command_line(std::span<char* const>(args.data() + 1, argc > 0 ? argc - 1 : 0), table,
                                            [&o](const char* name) { return store_file_name(o, name); });
  int status = r.status;
  if (!r.exit) status = glitch_run(o);
  std::fflush(stdout);
  common_finish(common);
  return status;
}

}  // namespace zarvo
