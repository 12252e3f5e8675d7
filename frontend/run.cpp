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
#include "codec/glitch/schema.h"
#include "container/format.h"
#include "container/format_foreign.h"
#include "container/rewriter.h"
#include "container/tempfile.h"
#include "frontend/apply_index.h"
#include "frontend/common_options.h"
#include "frontend/document.h"
#include "frontend/document_shape.h"
#include "frontend/packet_ops.h"
#include "frontend/progress.h"
#include "frontend/selection.h"
#include "util/error.h"
#include "util/log.h"
#include "util/platform.h"

namespace zarvo {
namespace {

// Packets handed to the rewriter in this run, and those of them whose bytes
// differ from the input's.
size_t g_rewritten_packets = 0;
size_t g_changed_packets = 0;
// Frames that reached the export document.
size_t g_exported_frames = 0;

// "-" names standard input or standard output.
std::string io_name(const std::string& name) { return name == "-" ? "pipe:" : name; }

bool is_pipe_name(const std::string& name) { return name == "-" || name.rfind("pipe:", 0) == 0; }

// Everything one run holds; released in reverse order by finish().
struct RunState {
  GlitchOptions& opt;
  int status = 0;

  std::unique_ptr<InputContext> ic;
  bool input_opened = false;
  Rewriter* rewriter = nullptr;
  std::vector<const CodecEntry*> decoders;
  std::vector<std::unique_ptr<DecoderContext>> contexts;

  std::optional<ExportDocument> export_doc;
  std::optional<ApplyIndex> apply_doc;
  std::FILE* export_file = nullptr;  // the temporary file, the device, or stdout
  PendingFile export_pending;        // a file export until it is moved into place
  bool packets_started = false;      // the packet loop has read a packet
  bool export_empty = false;         // the export found nothing to write: not kept

  explicit RunState(GlitchOptions& o) : opt(o) {}
};

// One of the files a run names: a path, or a standard stream ("-").
struct NamedFile {
  const std::string* name = nullptr;  // null: not given
  int std_fd = -1;                    // 0 or 1 for standard input or output, else -1
};

NamedFile named(const std::optional<std::string>& name, int std_fd_for_dash, bool pipe_names) {
  NamedFile f;
  if (!name) return f;
  f.name = &*name;
  if (*name == "-" || (pipe_names && is_pipe_name(*name))) f.std_fd = std_fd_for_dash;
  return f;
}

// True when a and b are the same file: by name or identity, and a standard
// stream redirected to (or from) a regular file by that file's identity.
bool same_file(const NamedFile& a, const NamedFile& b) {
  if (!a.name || !b.name) return false;
  if (a.std_fd < 0 && b.std_fd < 0) return platform_same_file(*a.name, *b.name);
  if (a.std_fd >= 0 && a.std_fd == b.std_fd) return true;
  FileIdentity ia, ib;
  const bool ka = a.std_fd >= 0 ? platform_std_identity(a.std_fd, &ia) : platform_file_identity(*a.name, &ia);
  const bool kb = b.std_fd >= 0 ? platform_std_identity(b.std_fd, &ib) : platform_file_identity(*b.name, &ib);
  return ka && kb && ia == ib;
}

// Refuses file names that would make the run destroy its own input: an
// output or export that is the input or the apply document under any name or
// standard stream (`- v.avi < v.avi`, `v.avi - 1<> v.avi`), and an export and
// output that are one file (both "-" included).
bool check_distinct_files(const GlitchOptions& o) {
  const NamedFile in = named(o.input_name, 0, true);
  const NamedFile out = named(o.output_name, 1, true);
  const NamedFile exp = named(o.export_path, 1, false);
  const NamedFile apply = named(o.apply_path, -1, false);
  if (same_file(in, out)) {
    log_msg(nullptr, kLogFatal, "Output file '%s' is the same as the input file\n", o.output_name->c_str());
    return false;
  }
  if (same_file(apply, out)) {
    // The document would be read, then overwritten with the output.
    log_msg(nullptr, kLogFatal, "Output file '%s' is the same as the json file\n", o.output_name->c_str());
    return false;
  }
  if (same_file(in, exp)) {
    log_msg(nullptr, kLogFatal, "Export file '%s' is the same as the input file\n", o.export_path->c_str());
    return false;
  }
  if (same_file(exp, out)) {
    log_msg(nullptr, kLogFatal, "Export file '%s' is the same as the output file\n", o.export_path->c_str());
    return false;
  }
  return true;
}

// Descriptors 0-2 the process was started without (bit n for descriptor n);
// they are held open on the null device for the whole run.
unsigned g_closed_std_streams = 0;

// A run that reads or writes "-" on a standard stream the process was started
// without fails before anything is written, instead of reading nothing or
// writing into the null device that holds its place.
bool check_standard_streams(const GlitchOptions& o) {
  constexpr unsigned kIn = 1u << 0, kOut = 1u << 1;
  if ((g_closed_std_streams & kIn) && o.input_name && is_pipe_name(*o.input_name)) {
    log_msg(nullptr, kLogFatal, "Could not open input file '%s': %s\n", o.input_name->c_str(),
            platform_error_text(EBADF).c_str());
    return false;
  }
  if (!(g_closed_std_streams & kOut)) return true;
  const std::optional<std::string>* on_stdout = nullptr;
  if (o.output_name && is_pipe_name(*o.output_name))
    on_stdout = &o.output_name;
  else if (o.export_path && *o.export_path == "-")
    on_stdout = &o.export_path;
  if (!on_stdout) return true;
  log_msg(nullptr, kLogFatal, "Error writing '%s': %s\n", (*on_stdout)->c_str(), platform_error_text(EBADF).c_str());
  return false;
}

// "Could not open input file" with the reason: the system's error, the
// foreign container or stream the data was recognised as (with a command
// that converts it), or that no reader takes the data.
void report_input_failure(const InputContext& ic, const std::string& opened, int err) {
  const InputContext::OpenFailure& why = ic.open_failure;
  const char* name = opened.c_str();
  if (why.foreign) {
    log_msg(nullptr, kLogFatal, "Could not open input file '%s': zarvo does not read %s\n", name, why.foreign->what);
    log_msg(nullptr, kLogFatal, "%s with: %s\n", why.foreign->action, foreign_input_hint(*why.foreign, opened).c_str());
  } else if (why.empty) {
    log_msg(nullptr, kLogFatal, "Could not open input file '%s': the file is empty\n", name);
  } else if (why.no_reader) {
    log_msg(nullptr, kLogFatal,
            "Could not open input file '%s': not an AVI file, a JPEG image or a raw MPEG-1/2 or MPEG-4 video stream\n",
            name);
  } else if (why.reader) {
    log_msg(nullptr, kLogFatal, "Could not open input file '%s': the %s reader refused it: %s\n", name, why.reader,
            error_text(err).c_str());
  } else {
    log_msg(nullptr, kLogFatal, "Could not open input file '%s': %s\n", name, error_text(err).c_str());
  }
}

// Opens the export target: standard output for "-", a device or FIFO as it
// is, any other name through a temporary file beside it. Null on failure,
// with errno set.
std::FILE* open_export(RunState& rs, const std::string& path) {
  if (path == "-") {
    platform_set_binary(stdout);
    return stdout;
  }
  errno = 0;
  if (const int ret = rs.export_pending.open(path); ret < 0) {
    errno = -ret;
    return nullptr;
  }
  if (rs.export_pending.direct()) return std::fopen(path.c_str(), "wb");
  return rs.export_pending.open_stream();
}

void check_run(const RunState& rs) {
  for (const CodecEntry* dec : rs.decoders) {
    if (!dec) continue;
    std::printf("\nQUIL support for codec '%s':\n", dec->long_name);
    for (int f = 0; f < FEAT_COUNT; ++f)
      if (dec->glitch_features & (1u << f)) std::printf("\t[%-10s]: %s\n", feature_name(f), feature_description(f));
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
        ctx->glitch_export_mask |= uint64_t{1} << f;
      } else if (o.apply_path) {
        ctx->glitch_import_mask |= uint64_t{1} << f;
        ctx->glitch_apply_mask |= uint64_t{1} << f;
      }
    }
    if (rs.rewriter) ctx->glitch_apply_mask |= kQuilOutputFlag;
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
                 dec ? dec->glitch_features : 0u};
  }
  const SelectionReport r = check_selection(o.features, o.selection_given, offers);
  for (const std::string& line : r.problems) log_msg(nullptr, r.applies ? kLogWarning : kLogError, "%s", line.c_str());
  if (!r.applies)
    log_msg(nullptr, kLogFatal, "None of the selected features applies to a stream of the input: nothing to %s\n",
            o.export_path ? "export" : "apply");
  return r.applies;
}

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
                         dec ? dec->glitch_features : 0u, par.width, par.height);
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
      uint32_t offered = rs.decoders[i] ? static_cast<uint32_t>(rs.decoders[i]->glitch_features) : 0u;
      for (int f = 0; f < FEAT_COUNT; ++f)
        if (!schema::feature(family, static_cast<FeatureId>(f)).offered) offered &= ~(1u << f);
      const uint32_t imported = static_cast<uint32_t>(c.glitch_import_mask) & 0xFFu & offered;
      rs.apply_doc->set_reading(static_cast<int>(i), family, imported & c.glitch_typed_mask);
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
    const int ret =
        glitch_decode(rs.rewriter, *rs.contexts[si], frame, &pkt, static_cast<size_t>(si), doc, shape_check);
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
    if (rs.contexts[i]) (void)glitch_decode(rs.rewriter, *rs.contexts[i], frame, nullptr, i, doc, shape_check);
  progress.clear();
  if (rs.apply_doc && ops.finish() < 0) {
    rs.status = -1;
    return;
  }
  if (rs.apply_doc && rs.rewriter) {
    log_msg(nullptr, kLogInfo, "%zu of %zu packets were re-written with changed bytes\n", g_changed_packets,
            g_rewritten_packets);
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
  if (doc && g_exported_frames == 0) {
    log_msg(nullptr, kLogFatal, "No picture of the input could be decoded: nothing to export\n");
    rs.status = -1;
    rs.export_empty = true;
    return;
  }
  rs.status = 0;
}

// Run setup from the opening of files on; fills rs.status. Returns a status
// to end the process with at once (the apply document does not parse).
std::optional<int> setup_and_run(RunState& rs) {
  GlitchOptions& o = rs.opt;
  if (!check_standard_streams(o) || !check_distinct_files(o)) {
    rs.status = -1;
    return std::nullopt;
  }
  if (!o.selection_given) apply_default_selection(o);

  // A signal removes the temporary files of the outputs before it ends the run.
  install_cleanup_handlers();
  if (o.export_path) {
    // Written to a temporary file beside the target, moved into place when
    // the run ends: an existing file stays as it was until then.
    rs.export_file = open_export(rs, *o.export_path);
    if (!rs.export_file) {
      log_msg(nullptr, kLogFatal, "Could not open json file %s: %s\n", o.export_path->c_str(),
              error_text(err_from_errno(errno ? errno : EIO)).c_str());
      rs.status = -1;
      return std::nullopt;
    }
    rs.export_doc.emplace(*o.input_name, o.test_flag != 0);
  } else if (o.apply_path) {
    std::string parse_error;
    ApplyIndex doc;
    const int ret = doc.load(*o.apply_path, &parse_error);
    if (ret == kErrInvalidData) {
      log_msg(nullptr, kLogFatal, "json_tokener_parse_ex error: %s\n", parse_error.c_str());
      return 1;
    }
    if (ret == kErrNoMemory) {
      log_msg(nullptr, kLogFatal, "Could not read json file %s: %s\n", o.apply_path->c_str(), error_text(ret).c_str());
      rs.status = -1;
      return std::nullopt;
    }
    if (ret < 0) {
      log_msg(nullptr, kLogFatal, "Could not open json file %s: %s\n", o.apply_path->c_str(), error_text(ret).c_str());
      rs.status = -1;
      return std::nullopt;
    }
    rs.apply_doc.emplace(std::move(doc));
  }

  rs.ic = std::make_unique<InputContext>();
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
    // The document is written while it is built (memory stays bounded);
    // write errors are reported when it is complete.
    (void)rs.export_doc->stream_to(rs.export_file);
  }
  if (format_find_stream_info(*rs.ic) < 0) {
    log_msg(nullptr, kLogFatal, "Failed to retrieve input stream information\n");
    rs.status = -1;
    return std::nullopt;
  }
  format_dump(*rs.ic, in);
  if (!rs.ic->iformat || !(rs.ic->iformat->flags & kFormatGlitch)) {
    log_msg(nullptr, kLogFatal, "Format '%s' not supported by zarvo.\n",
            rs.ic->iformat ? rs.ic->iformat->name : "unknown");
    rs.status = -1;
    return std::nullopt;
  }

  for (size_t i = 0; i < rs.ic->streams.size(); ++i) {
    const CodecEntry* dec = find_decoder(rs.ic->streams[i]->codecpar.codec_id);
    if (!dec) log_msg(nullptr, kLogError, "Failed to find decoder for stream %zu. Skipping\n", i);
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

void write_error(const std::string& name, int err) {
  log_msg(nullptr, kLogFatal, "Error writing '%s': %s\n", name.c_str(), error_text(err).c_str());
}

// Ends the run's files. The output takes its name only when the run
// succeeded; the export document also when the run failed while decoding
// (it then holds the frames exported so far, as valid JSON). Anything that
// is not moved into place is removed, so existing files stay as they were.
void finish(RunState& rs) {
  const GlitchOptions& o = rs.opt;
  if (rs.rewriter) {
    // A file output of a failed run would only be removed: not written. A
    // standard output or device is written as far as the run got.
    const bool to_file = rs.rewriter->file.pending();
    if (rs.input_opened && (rs.status == 0 || !to_file) && output_finalize(rs.rewriter) < 0) rs.status = -1;
    if (const int ret = output_close(rs.rewriter); ret < 0) {
      write_error(*o.output_name, ret);
      rs.status = -1;
    }
  }

  bool export_ok = false;
  if (rs.export_file) {
    int ret = 0;
    // Nothing was streamed when the input could not be opened.
    if (rs.export_doc && rs.export_doc->streaming()) ret = rs.export_doc->write(rs.export_file);
    if (rs.export_file == stdout) {
      if (std::fflush(stdout) != 0 && ret == 0) ret = err_from_errno(errno ? errno : EIO);
    } else if (std::fclose(rs.export_file) != 0 && ret == 0) {
      ret = err_from_errno(errno ? errno : EIO);
    }
    rs.export_file = nullptr;
    if (ret < 0) {
      write_error(*o.export_path, ret);
      rs.status = -1;
    }
    export_ok = ret == 0 && rs.input_opened && (rs.status == 0 || rs.packets_started) && !rs.export_empty;
  }
  rs.export_doc.reset();

  // Both are complete: now they take their names.
  if (rs.rewriter && rs.status == 0) {
    if (const int ret = output_commit(rs.rewriter); ret < 0) {
      write_error(*o.output_name, ret);
      rs.status = -1;
    }
  }
  if (export_ok && rs.export_pending.pending()) {
    if (const int ret = rs.export_pending.commit(); ret < 0) {
      write_error(*o.export_path, ret);
      rs.status = -1;
    }
  }
  rs.export_pending.discard();
  if (rs.rewriter) {
    output_free(&rs.rewriter);  // removes an output that was not committed
    if (rs.ic) rs.ic->quil = nullptr;
  }
  rs.contexts.clear();
  if (rs.ic && rs.input_opened) format_close_input(*rs.ic);
  rs.ic.reset();
  rs.apply_doc.reset();
}

}  // namespace

int glitch_decode(Rewriter* q, DecoderContext& ctx, FeatureFrame& frame, const CodedPacket* pkt, size_t stream_index,
                  ExportDocument* doc, ShapeCheck* shapes) {
  int ret = decoder_send_packet(ctx, pkt);
  for (const DecoderContext::EarlierPacket& e : ctx.glitch_earlier) {
    if (!q) break;
    (void)output_add_replacement(q, e.pos, e.old_size, e.bytes.data(), static_cast<int>(e.bytes.size()));
    ++g_rewritten_packets;
    if (e.changed) ++g_changed_packets;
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
    ++g_rewritten_packets;
    if (ctx.glitch_packet_size != pkt->size ||
        (pkt->size > 0 && std::memcmp(ctx.glitch_packet.get(), pkt->data, static_cast<size_t>(pkt->size)) != 0))
      ++g_changed_packets;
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
      ++g_exported_frames;
      doc->add_frame(stream_index, frame);
    }
    frame.unref();
  }
}

int glitch_run(GlitchOptions& o) {
  if (o.export_path && o.apply_path) {
    log_msg(nullptr, kLogFatal, "Only one of -e or -a may be used!\n");
    return -1;
  }
  if (!o.input_name) {
    log_msg(nullptr, kLogFatal, "No input file specified!\n");
    return -1;
  }
  if (o.apply_path && !o.output_name) {
    // Without an output the values would go nowhere: a command-line error,
    // not a check run that ends in success.
    log_msg(nullptr, kLogFatal, "Apply (-a) needs an output file\n");
    return 1;
  }
  RunState rs(o);
  g_rewritten_packets = g_changed_packets = 0;
  g_exported_frames = 0;
  const std::optional<int> exit_now = setup_and_run(rs);
  if (exit_now) return *exit_now;
  finish(rs);
  return rs.status;
}

int glitch_main(int argc, char** argv) {
  g_closed_std_streams = platform_reserve_std_streams();
  log_set_flags(kLogSkipRepeated);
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
