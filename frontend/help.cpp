// Help text, help topics and the information listings; all on standard output.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/glitch/features.h"
#include "container/format.h"
#include "frontend/common_options.h"
#include "util/log.h"

namespace zarvo {
namespace {

// One line pair of the examples section: the description, then the arguments, which are printed
// after the program name. Both point at string literals, so the table can be constexpr and nothing
// needs freeing.
struct Example {
  const char* description;
  const char* arguments;
};

// Printed in this order by a range loop, so a new row needs no count changed elsewhere.
constexpr Example kExamples[] = {
    {"check for supported glitches", "input.avi"},
    {"replicate file (for testing)", "input.m2v output.m2v"},
    {"export all supported data to a json file", "input.avi -e data.json"},
    {"export quantized DC coeffs from an mjpeg AVI a json file", "input.avi -f q_dc -e data.json"},
    {"apply all glitched data from json file", "input.avi -a data.json output.avi"},
    {"apply only quantized DC coeffs from json file", "input.jpg -f q_dc -a data.json output.jpg"},
    {"export motion vectors from stream 0 to a json file", "input.m2v -f mv:0 -e data.json"},
};

// The type column of the codec listing. The default keeps the column one character wide for a type
// without a letter.
char media_type_char(MediaType t) {
  switch (t) {
    case MediaType::Video:
      return 'V';
    case MediaType::Audio:
      return 'A';
    case MediaType::Subtitle:
      return 'S';
    case MediaType::Data:
      return 'D';
    default:
      return '.';
  }
}

// The general help, which print_help() falls back to when the topic names no known kind.
void print_tool_help(const OptionTable& table) {
  std::printf("Simple media glitcher\n");
  std::printf("usage: %s [options] input_file [output_file]\n", kProgramName);
  std::printf("\n");
  std::printf("Main options:\n");
  for (const OptionDef& e : table) {
    // Expert options stay out of the main list.
    if (e.flags & OPT_EXPERT) continue;
    // Name and argument are joined first so that one pad width covers both: a name "e" with
    // argument "file" gives "e file", padded to 17 after the dash, and the help text starts in
    // column 21. A longer text pushes the help to the right; snprintf cuts at 63 characters.
    char first[64];
    if (e.argname)
      std::snprintf(first, sizeof first, "%s %s", e.name, e.argname);
    else
      std::snprintf(first, sizeof first, "%s", e.name);
    std::printf("-%-17s  %s\n", first, e.help);
  }
  std::printf("\n");
  // The features -f selects, by decoder (as the check run lists them).
  std::printf("Features:\n");
  std::vector<const CodecEntry*> list = all_decoders();
  // Compares the name texts, not the pointers, in byte order, so capitals sort before small
  // letters. The sort acts on this function's own vector of pointers.
  std::sort(list.begin(), list.end(),
            [](const CodecEntry* a, const CodecEntry* b) { return std::strcmp(a->name, b->name) < 0; });
  for (const CodecEntry* c : list) {
    // The glitch flag alone is not enough: an entry may be known without a factory that builds its
    // decoder, and such an entry is left out here, while print_decoder_topic() still describes it.
    if (!(c->capabilities & kCodecCapGlitch) || !find_decoder_factory(c->name)) continue;
    std::printf("\t%-12s %s\n", c->name, feature_list(c->glitch_features.bits(), " ").c_str());
  }
  std::printf("\n");
  std::printf("Examples:\n");
  for (const Example& ex : kExamples) {
    std::printf("\t%s:\n", ex.description);
    std::printf("\t\t%s %s\n", kProgramName, ex.arguments);
  }
}

// An unknown name is reported through the log, which print_help() has pointed at standard output
// by then.
void print_decoder_topic(const std::string& name) {
  const CodecEntry* c = find_decoder_by_name(name);
  if (!c) {
    log_msg(nullptr, kLogError, "Codec '%s' is not recognized by zarvo.\n", name.c_str());
    return;
  }
  const bool glitch = c->capabilities & kCodecCapGlitch;
  const bool built = find_decoder_factory(c->name) != nullptr;
  std::printf("Decoder %s [%s]:\n", c->name, c->long_name);
  std::printf("    Type: %s\n", c->type == MediaType::Video   ? "video"
                                : c->type == MediaType::Audio ? "audio"
                                                              : "other");
  std::printf("    General capabilities: %s\n", glitch ? "glitch" : "none");
  if (glitch) std::printf("    Glitch features: %s\n", feature_list(c->glitch_features.bits(), " ").c_str());
  std::printf("    Decoding: %s\n", built ? "built in" : "not built in this version (its streams are skipped)");
}

// The name must match exactly, letter case included; a file extension does not select a demuxer.
void print_demuxer_topic(const std::string& name) {
  for (const InputFormat* f : all_input_formats()) {
    if (name != f->name) continue;
    std::printf("Demuxer %s [%s]:\n", f->name, f->long_name);
    // Extensions and MIME type may be null, and a null must not reach %s.
    if (f->extensions) std::printf("    Common extensions: %s.\n", f->extensions);
    if (f->mime_type) std::printf("    Mime type: %s.\n", f->mime_type);
    std::printf("    Glitchable: %s\n", (f->flags & kFormatGlitch) ? "yes" : "no");
    return;
  }
  log_msg(nullptr, kLogError, "Unknown format '%s'.\n", name.c_str());
}

}  // namespace

void print_help(const OptionTable& table, const char* topic) {
  // Messages of the help topics go to standard output with the help.
  std::FILE* saved = log_get_stream();
  // From here to the restore at the end there must be no early return, or later log messages would
  // keep going to standard output.
  log_set_stream(stdout);
  const std::string t = topic ? topic : "";
  // Splits at the first '=': "demuxer=avi" gives kind "demuxer" and name "avi", and a second '='
  // would stay in the name. A null topic becomes the empty string.
  const size_t eq = t.find('=');
  const std::string kind = eq == std::string::npos ? t : t.substr(0, eq);
  const std::string name = eq == std::string::npos ? "" : t.substr(eq + 1);
  // Without an '=' the whole topic lands in the kind, so "decoder" alone would match too; testing
  // eq sends it to the general help instead.
  if (eq != std::string::npos && kind == "decoder") {
    print_decoder_topic(name);
  } else if (eq != std::string::npos && kind == "encoder") {
    log_msg(nullptr, kLogError, "Codec '%s' is not recognized by zarvo (zarvo has no encoders).\n", name.c_str());
  } else if (eq != std::string::npos && kind == "demuxer") {
    print_demuxer_topic(name);
  } else if (eq != std::string::npos && kind == "muxer") {
    log_msg(nullptr, kLogError, "Unknown format '%s'.\n", name.c_str());
  } else if (eq != std::string::npos && kind == "filter") {
    if (name.empty())
      log_msg(nullptr, kLogError, "No filter name specified.\n");
    else
      log_msg(nullptr, kLogError, "Unknown filter '%s'.\n", name.c_str());
  } else {
    print_tool_help(table);
  }
  // Flushed before the log stream is put back, so that the help comes out ahead of later messages
  // on another stream.
  std::fflush(stdout);
  log_set_stream(saved);
}

void print_license(std::FILE* out) {
  std::fprintf(out,
               "%s version %s\n"
               "%s is distributed in the hope that it will be useful, but WITHOUT ANY WARRANTY;\n"
               "without even the implied warranty of MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n"
               "See the licence terms distributed with its source code.\n",
               kProgramName, kProgramVersion, kProgramName);
}

// When both flags are set the title covers both, but the rows are still the input formats.
void print_formats(std::FILE* out, bool demuxers, bool muxers) {
  std::fprintf(out,
               "%s:\n"
               " D.. = Demuxing supported\n"
               " .E. = Muxing supported\n"
               " ..G = Glitchable (packets can be exported and re-written)\n"
               " ---\n",
               demuxers && muxers ? "File formats"
               : demuxers         ? "Demuxers"
                                  : "Muxers");
  // Stays empty when only muxers are asked for, which leads to the "none" line below.
  std::vector<const InputFormat*> formats;
  if (demuxers) formats = all_input_formats();
  std::sort(formats.begin(), formats.end(),
            [](const InputFormat* a, const InputFormat* b) { return std::strcmp(a->name, b->name) < 0; });
  // The D is fixed because each row is an input format, and the muxing column is a dot for the
  // same reason.
  for (const InputFormat* f : formats)
    std::fprintf(out, " D.%c %-15s %s\n", (f->flags & kFormatGlitch) ? 'G' : '.', f->name, f->long_name);
  if (formats.empty())
    std::fprintf(out, "  (none: zarvo writes no container of its own; an output is its input re-written)\n");
}

// The encoder request is tested first, so it wins if both flags are set.
void print_codecs(std::FILE* out, bool decoders_only, bool encoders_only) {
  if (encoders_only) {
    std::fprintf(out, "Encoders:\n  (none: zarvo never re-encodes; edited values go straight into the bitstream)\n");
    return;
  }
  std::fprintf(out,
               "%s:\n"
               " D... = Decoding supported (decoder built in)\n"
               " .V.. = Video codec\n"
               " .A.. = Audio codec\n"
               " ..G. = Glitch capable\n"
               " ---\n",
               decoders_only ? "Decoders" : "Codecs");
  std::vector<const CodecEntry*> list = all_decoders();
  std::sort(list.begin(), list.end(),
            [](const CodecEntry* a, const CodecEntry* b) { return std::strcmp(a->name, b->name) < 0; });
  for (const CodecEntry* c : list) {
    const bool glitch = c->capabilities & kCodecCapGlitch;
    // Builds the flag columns in the legend's order: a built-in, glitch-capable video decoder
    // gives " DVG" and the format adds the last dot, while an audio entry with neither gives "
    // .A..".
    std::string line = " ";
    line += find_decoder_factory(c->name) ? 'D' : '.';
    line += media_type_char(c->type);
    line += glitch ? 'G' : '.';
    std::fprintf(out, "%s. %-16s %s", line.c_str(), c->name, c->long_name);
    if (glitch) std::fprintf(out, " [%s]", feature_list(c->glitch_features.bits(), " ").c_str());
    std::fputc('\n', out);
  }
}

void print_protocols(std::FILE* out) {
  std::fprintf(out, "Supported file protocols:\nInput:\n  file\n  pipe\nOutput:\n  file\n  pipe\n");
}

// For listings with nothing to show: the caller supplies the title and the reason, and neither may
// be null.
void print_empty_listing(std::FILE* out, const char* title, const char* why) {
  std::fprintf(out, "%s:\n  (none: %s)\n", title, why);
}

}  // namespace zarvo
