#include "frontend/file_safety.h"

#include <cerrno>
#include <optional>
#include <string>

#include "util/log.h"
#include "util/platform.h"

namespace zarvo {
namespace {

bool is_pipe_name(const std::string& name) { return name == "-" || name.rfind("pipe:", 0) == 0; }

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

}  // namespace

// "-" names standard input or standard output.
std::string io_name(const std::string& name) { return name == "-" ? "pipe:" : name; }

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

// A run that reads or writes "-" on a standard stream the process was started
// without fails before anything is written, instead of reading nothing or
// writing into the null device that holds its place.
bool check_standard_streams(const GlitchOptions& o, unsigned closed_std_streams) {
  constexpr unsigned kIn = 1u << 0, kOut = 1u << 1;
  if ((closed_std_streams & kIn) && o.input_name && is_pipe_name(*o.input_name)) {
    log_msg(nullptr, kLogFatal, "Could not open input file '%s': %s\n", o.input_name->c_str(),
            platform_error_text(EBADF).c_str());
    return false;
  }
  if (!(closed_std_streams & kOut)) return true;
  const std::optional<std::string>* on_stdout = nullptr;
  if (o.output_name && is_pipe_name(*o.output_name))
    on_stdout = &o.output_name;
  else if (o.export_path && *o.export_path == "-")
    on_stdout = &o.export_path;
  if (!on_stdout) return true;
  log_msg(nullptr, kLogFatal, "Error writing '%s': %s\n", (*on_stdout)->c_str(), platform_error_text(EBADF).c_str());
  return false;
}

}  // namespace zarvo
