#include "frontend/run.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/glitch/features.h"
#include "container/format.h"
#include "container/format_foreign.h"
#include "container/rewriter.h"
#include "container/tempfile.h"
#include "frontend/apply_index.h"
#include "frontend/common_options.h"
#include "frontend/document.h"
#include "frontend/export_file.h"
#include "frontend/file_safety.h"
#include "frontend/packet_loop.h"
#include "frontend/run_state.h"
#include "util/error.h"
#include "util/log.h"
#include "util/platform.h"

namespace zarvo {
namespace {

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

void check_run(const RunState& rs) {
  for (const CodecEntry* dec : rs.decoders) {
    if (!dec) continue;
    std::printf("\nQUIL support for codec '%s':\n", dec->long_name);
    for (int f = 0; f < FEAT_COUNT; ++f)
      if (dec->glitch_features.has(f)) std::printf("\t[%-10s]: %s\n", feature_name(f), feature_description(f));
  }
  std::fflush(stdout);
}

// Run setup from the opening of files on; fills rs.status. Returns a status
// to end the process with at once (the apply document does not parse).
std::optional<int> setup_and_run(RunState& rs) {
  GlitchOptions& o = rs.opt;
  if (!check_standard_streams(o, rs.closed_std_streams) || !check_distinct_files(o)) {
    rs.status = -1;
    return std::nullopt;
  }
  if (!o.selection_given) apply_default_selection(o);

  // A signal removes the temporary files of the outputs before it ends the run.
  install_cleanup_handlers();
  if (o.export_path) {
    // Written to a temporary file beside the target, moved into place when
    // the run ends: an existing file stays as it was until then.
    rs.export_file = open_export(rs.export_pending, *o.export_path);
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
    const int ret = close_export(rs.export_file, rs.export_doc ? &*rs.export_doc : nullptr);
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
    if (rs.ic) rs.ic->rewriter = nullptr;
  }
  rs.contexts.clear();
  if (rs.ic && rs.input_opened) format_close_input(*rs.ic);
  rs.ic.reset();
  rs.apply_doc.reset();
}

}  // namespace

int glitch_run(GlitchOptions& o, unsigned closed_std_streams) {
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
  rs.closed_std_streams = closed_std_streams;
  const std::optional<int> exit_now = setup_and_run(rs);
  if (exit_now) return *exit_now;
  finish(rs);
  return rs.status;
}

int glitch_main(int argc, char** argv) {
  const unsigned closed_std_streams = platform_reserve_std_streams();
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
  if (!r.exit) status = glitch_run(o, closed_std_streams);
  std::fflush(stdout);
  common_finish(common);
  return status;
}

}  // namespace zarvo
