// main.cc: vzcfg, the operator's tool for the certificate-enrolment
// configuration.
//
//   vzcfg [--db FILE] [--debug-db FILE] [--socket PATH] [--json] TABLE ACTION [ARGS] [OPTIONS]
//
// By default every request goes to the running daemon over its socket; with
// --db the tool works on the database files directly. This file parses the
// command line against the table of commands, prints help, runs `history`
// around another command, and turns every failure into one line on standard
// error and a non-zero exit status.
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "backend.h"
#include "cli.h"
#include "common/child_process.h"
#include "common/files.h"
#include "common/status_names.h"
#include "common/store_check.h"
#include "common/store_site.h"
#include "common/writer_lock.h"
#include "vererarevoziz.h"
#include "vzplat/election.h"
#include "vzplat/history.h"
#include "vzplat/settings.h"

#ifndef VZ_VERSION
#define VZ_VERSION "unknown"
#endif

namespace vzcfg {
namespace {

const std::vector<OptionSpec> kGlobalOptions = {
    {"--db", "FILE", "work on this configuration database file instead of the daemon"},
    {"--debug-db", "FILE", "with --db: the debug database file (debug item 0)"},
    {"--socket", "PATH", "the daemon's socket (default: the platform setting)"},
    {"--json", nullptr, "print JSON for scripts"},
    {"--help", nullptr, "show help"},
    {"--version", nullptr, "show the version"}};

const std::vector<Action> &all_actions() {
  static const std::vector<Action> actions = [] {
    std::vector<Action> list;
    add_table_actions(list);
    add_value_actions(list);
    add_count_actions(list);
    add_path_actions(list);
    add_transfer_actions(list);
    add_check_actions(list);
    add_audit_actions(list);
    list.push_back({"history",
                    "",
                    "[TABLE ACTION ...]",
                    "run a command, then print this process's event history",
                    0,
                    0,
                    {},
                    nullptr,
                    false});
    return list;
  }();
  return actions;
}

std::vector<std::string> table_words() {
  std::vector<std::string> words;
  for (const Action &a : all_actions()) {
    bool seen = false;
    for (const auto &w : words) seen = seen || w == a.table;
    if (!seen) words.emplace_back(a.table);
  }
  return words;
}

std::string joined(const std::vector<std::string> &words) {
  std::string text;
  for (const auto &w : words) text += (text.empty() ? "" : ", ") + w;
  return text;
}

std::string option_lines(const std::vector<OptionSpec> &options) {
  std::string text;
  for (const OptionSpec &o : options) {
    std::string head =
        std::string("  ") + o.name + (o.value_name ? std::string(" ") + o.value_name : "");
    if (head.size() < 24) head.resize(24, ' ');
    text += head + "  " + o.help + "\n";
  }
  return text;
}

std::string command_line(const Action &a) {
  std::string text = std::string("vzcfg [GLOBAL OPTIONS] ") + a.table;
  if (*a.action != '\0') text += std::string(" ") + a.action;
  if (*a.args != '\0') text += std::string(" ") + a.args;
  if (!a.options.empty()) text += " [OPTIONS]";
  return text;
}

void print_general_help() {
  std::string text =
      "usage: vzcfg [GLOBAL OPTIONS] TABLE ACTION [ARGS] [OPTIONS]\n\n"
      "Configures and inspects the certificate-enrolment daemon's tables, through the\n"
      "running daemon or (with --db) directly on its database files.\n\ncommands:\n";
  for (const Action &a : all_actions()) {
    std::string head = std::string("  ") + a.table +
                       (*a.action ? std::string(" ") + a.action : "") +
                       (*a.args ? std::string(" ") + a.args : "");
    if (head.size() < 34) head.resize(34, ' ');
    text += head + "  " + a.summary + "\n";
  }
  text += "\nglobal options:\n" + option_lines(kGlobalOptions);
  text +=
      "\n`vzcfg TABLE --help` and `vzcfg TABLE ACTION --help` tell more; `--` ends the\n"
      "options, for a label that begins with '-'.\n";
  text += kExitStatusHelp;
  std::cout << text;
}

void print_table_help(const std::string &table) {
  std::string text = "usage:\n";
  for (const Action &a : all_actions()) {
    if (table == a.table) text += "  " + command_line(a) + "\n      " + a.summary + "\n";
  }
  std::cout << text;
}

void print_action_help(const Action &a) {
  std::string text = "usage: " + command_line(a) + "\n\n" + a.summary + "\n";
  if (!a.options.empty()) text += "\noptions:\n" + option_lines(a.options);
  text += "\nglobal options:\n" + option_lines(kGlobalOptions);
  std::cout << text;
}

// "--name=value" or "--name value".
bool take_option(const std::vector<std::string> &tokens, size_t *i, const OptionSpec &option,
                 std::string *value) {
  const std::string &tok = tokens[*i];
  size_t len = std::strlen(option.name);
  if (tok.compare(0, len, option.name) != 0) return false;
  if (tok.size() == len) {
    if (option.value_name == nullptr) return true;
    if (*i + 1 >= tokens.size()) fail_usage(std::string(option.name) + " needs a value");
    *value = tokens[++*i];
    return true;
  }
  if (tok[len] != '=') return false;
  if (option.value_name == nullptr) fail_usage(std::string(option.name) + " takes no value");
  *value = tok.substr(len + 1);
  return true;
}

// Global options; returns false when tokens[*i] is none of them.
bool take_global(const std::vector<std::string> &tokens, size_t *i, Globals *g, bool *help) {
  std::string value;
  if (take_option(tokens, i, kGlobalOptions[0], &value)) {
    g->db = value;
  } else if (take_option(tokens, i, kGlobalOptions[1], &value)) {
    g->debug_db = value;
  } else if (take_option(tokens, i, kGlobalOptions[2], &value)) {
    g->socket = value;
  } else if (take_option(tokens, i, kGlobalOptions[3], &value)) {
    g->json = true;
  } else if (tokens[*i] == "--help" || tokens[*i] == "-h") {
    *help = true;
  } else if (tokens[*i] == "--version") {
    std::cout << "vzcfg " << VZ_VERSION << "\n";
    throw ToolError{kExitOk, ""};
  } else {
    return false;
  }
  return true;
}

const Action &find_action(const std::vector<std::string> &tokens, size_t *i, bool help) {
  const std::string &table = tokens[*i];
  bool known = false;
  for (const Action &a : all_actions()) {
    if (table != a.table) continue;
    known = true;
    if (*a.action == '\0') {
      ++*i;
      return a;
    }
  }
  if (!known) fail_usage("unknown table '" + table + "'; tables: " + joined(table_words()));
  std::vector<std::string> words;
  for (const Action &a : all_actions()) {
    if (table == a.table) words.emplace_back(a.action);
  }
  if (*i + 1 >= tokens.size() || tokens[*i + 1] == "--help" || tokens[*i + 1] == "-h") {
    if (help || *i + 1 < tokens.size()) {
      print_table_help(table);
      throw ToolError{kExitOk, ""};
    }
    fail_usage(table + ": give an action: " + joined(words));
  }
  const std::string &action = tokens[*i + 1];
  for (const Action &a : all_actions()) {
    if (table == a.table && action == a.action) {
      *i += 2;
      return a;
    }
  }
  fail_usage(table + ": unknown action '" + action + "'; actions: " + joined(words));
}

struct Parsed {
  const Action *action = nullptr;
  Invocation inv;
  std::vector<std::string> inner;  // history: the command to run first
};

Parsed parse(const std::vector<std::string> &tokens, Globals *g) {
  bool help = false;
  size_t i = 0;
  while (i < tokens.size() && take_global(tokens, &i, g, &help)) ++i;
  if (i >= tokens.size()) {
    if (help) {
      print_general_help();
      throw ToolError{kExitOk, ""};
    }
    fail_usage("no command given; try vzcfg --help");
  }
  Parsed p;
  p.action = &find_action(tokens, &i, help);
  if (help) {
    print_action_help(*p.action);
    throw ToolError{kExitOk, ""};
  }
  if (std::string(p.action->table) == "history") {
    if (i < tokens.size() && (tokens[i] == "--help" || tokens[i] == "-h")) {
      print_action_help(*p.action);
      throw ToolError{kExitOk, ""};
    }
    p.inner.assign(tokens.begin() + static_cast<std::ptrdiff_t>(i), tokens.end());
    return p;
  }
  bool options_end = false;
  for (; i < tokens.size(); ++i) {
    const std::string &tok = tokens[i];
    if (!options_end && tok == "--") {
      options_end = true;
      continue;
    }
    if (options_end || tok.size() < 2 || tok[0] != '-' || (tok[1] >= '0' && tok[1] <= '9')) {
      p.inv.args.push_back(tok);
      continue;
    }
    if (take_global(tokens, &i, g, &help)) continue;
    bool taken = false;
    for (const OptionSpec &option : p.action->options) {
      std::string value;
      if (!take_option(tokens, &i, option, &value)) continue;
      if (p.inv.opts.count(option.name) != 0) fail_usage(std::string(option.name) + " given twice");
      p.inv.opts[option.name] = value;
      taken = true;
      break;
    }
    if (!taken) {
      std::string words =
          std::string(p.action->table) + (*p.action->action ? " " : "") + p.action->action;
      fail_usage(words + ": unknown option '" + tok + "'; try " + words + " --help");
    }
  }
  if (help) {
    print_action_help(*p.action);
    throw ToolError{kExitOk, ""};
  }
  if (p.inv.args.size() < p.action->min_args || p.inv.args.size() > p.action->max_args) {
    fail_usage("usage: " + command_line(*p.action));
  }
  return p;
}

// A database FILE is named as the daemon names its databases: a bare name
// lives in the platform data directory, an absolute path is taken as it
// is, and any other path is made absolute from the current directory.
std::string db_uri(const std::string &file, const char *option) {
  if (file.empty()) fail_usage(std::string(option) + ": give a file name");
  std::string uri = file;
  if (file[0] != '/' && file.find('/') != std::string::npos) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr)
      fail_usage(std::string(option) + ": " + std::strerror(errno));
    uri = std::string(cwd) + "/" + file;
  }
  if (uri.size() >= sizeof cert_en_pss_uri)
    fail_usage(std::string(option) + ": the file name is too long");
  return uri;
}

// Reading commands never create a database that is not there.
void require_file(const std::string &uri, const char *option) {
  const vztools::StoreSite &site = vztools::store_site();
  if (!site.database_exists(uri)) fail_usage(std::string(option) + ": " + site.no_database(uri));
}

void make_backend(Context &ctx, bool creates) {
  const Globals &g = ctx.globals;
  if (g.db.empty()) {
    if (!g.debug_db.empty()) fail_usage("--debug-db needs --db");
    std::string socket = g.socket.empty() ? plat_socket_path() : g.socket;
    ctx.backend = make_daemon_backend(socket);
    return;
  }
  if (!g.socket.empty()) fail_usage("--socket and --db exclude each other");
  std::string conf = db_uri(g.db, "--db");
  std::string debug = g.debug_db.empty() ? "" : db_uri(g.debug_db, "--debug-db");
  if (!creates) {
    require_file(conf, "--db");
    if (!debug.empty()) require_file(debug, "--debug-db");
  }
  ctx.backend = make_direct_backend(conf, debug);
}

void print_history(const Output &out) {
  size_t count = plat_hist_count();
  Json list = Json::array();
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < count; ++i) {
    uint32_t level = 0;
    char text[1024];
    if (plat_hist_get(i, &level, text, sizeof text) != 0) continue;
    list.push_back(Json{{"level", level}, {"text", text}});
    rows.push_back({std::to_string(level), text});
  }
  if (out.json()) {
    out.document(list);
  } else {
    out.table({"LEVEL", "EVENT"}, rows);
  }
}

// Takes the writer lock of a database file for a writing command: refuses
// at once when the daemon holds it, waits while another vzcfg does.
// The operator tool's words for its writer exclusion.
vztools::WriterWords tool_words() {
  return {
      [](const vztools::LockHolder &h, const std::string &path) {
        std::fprintf(stderr, "vzcfg: waiting for %s (pid %d), which is writing %s\n",
                     h.program.empty() ? "another writer" : h.program.c_str(),
                     static_cast<int>(h.pid), path.c_str());
      },
      [](const vztools::LockHolder &h, const std::string &path) {
        if (h.other_name) {
          return path + " is the database file that " +
                 (h.program.empty() ? "another writer" : h.program) + " (pid " +
                 std::to_string(h.pid) +
                 ") holds for writing under another name; leave it to that writer, by the name "
                 "it uses";
        }
        return "the daemon vzd (pid " + std::to_string(h.pid) + ") holds " + path +
               " for writing; send the command to it instead: leave out --db (its socket is " +
               h.socket + ")";
      },
      [](const std::string &refusal) {
        return refusal +
               "; a writing --db command runs only while no other writer holds it: send it to "
               "the active daemon instead (leave out --db), or try again once that writer is "
               "done";
      },
  };
}

// Runs body; turns every failure into its message on standard error and
// returns the exit status. No exception leaves it.
int guarded(const std::function<int()> &body) {
  try {
    return body();
  } catch (const ToolError &e) {
    std::cout.flush();
    print_error(e.message, e.has_status, e.status);
    return e.exit_code;
  } catch (const std::exception &e) {
    std::cout.flush();
    print_error(std::string("internal error: ") + e.what(), false, 0);
  } catch (...) {
    std::cout.flush();
    print_error("internal error", false, 0);
  }
  return kExitFailed;
}

// The database files a --db command reads, named as check names them.
std::string files_read() {
  std::string files = cert_en_pss_uri;
  if (vztools::debug_db_is_separate()) files += std::string(" or ") + cert_en_debug_pss_uri;
  return files;
}

// The signals a process gets from its own faults: a reader ended by one
// of them was ended by what it read.
bool died_of_its_reading(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGABRT || sig == SIGFPE || sig == SIGILL ||
         sig == SIGSYS || sig == SIGTRAP;
}

// Copies what fd holds from its start to standard output.
void copy_out(int fd) {
  char buf[65536];
  if (lseek(fd, 0, SEEK_SET) != 0) return;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !vztools::write_all(STDOUT_FILENO, std::string_view(buf, static_cast<size_t>(n))))
      return;
  }
}

// A damaged file can crash the storage engine, so a command that reads the
// database files directly runs in a child process, as check does. The
// child's standard output goes to a memory file, and the child reports its
// own failures, then its exit status as one line on the pipe, "R\t<code>".
// A child that ends without that line was ended by the file it read (a
// signal, or a sanitizer that catches the signal and exits): that is
// reported in check's words with check's status for it, 2, and what it
// printed is dropped (it may be half a document). One killed from outside
// (SIGKILL, SIGTERM, ...) ends this process by the same signal. Locks taken
// before stay held by this process for the child's whole run.
void run_reading_child(const std::function<void()> &body) {
  const int out_fd = memfd_create("vzcfg-output", MFD_CLOEXEC);
  if (out_fd < 0) {
    throw ToolError{kExitFailed, std::string("cannot start the reader: ") + std::strerror(errno)};
  }
  std::string record;
  const vztools::ChildEnd end = vztools::run_in_child(
      [&](int fd) {
        if (dup2(out_fd, STDOUT_FILENO) < 0) _exit(kExitFailed);
        const int code = guarded([&] {
          body();
          return static_cast<int>(kExitOk);
        });
        std::cout.flush();
        std::fflush(stdout);
        if (!vztools::write_all(fd, "R\t" + std::to_string(code) + "\n")) _exit(kExitFailed);
        _exit(code);
      },
      &record);
  const int err = errno;
  const bool finished = record.size() > 3 && record.rfind("R\t", 0) == 0 && record.back() == '\n';
  if (finished) copy_out(out_fd);
  close(out_fd);
  if (!end.started) {
    throw ToolError{kExitFailed, std::string("cannot start the reader: ") + std::strerror(err)};
  }
  if (!finished && !end.exited && !died_of_its_reading(end.signal)) {
    std::signal(end.signal, SIG_DFL);
    std::raise(end.signal);
  }
  if (!finished) throw ToolError{kExitUsage, vztools::crashed_reader_text(files_read())};
  const int code = std::atoi(record.c_str() + 2);
  if (code != 0) throw ToolError{code, ""};  // the child has said why
}

// A word as a shell reads it: quoted unless it is plainly one word.
std::string shell_word(const std::string &word) {
  bool plain = !word.empty();
  for (unsigned char c : word) plain = plain && (std::isalnum(c) || std::strchr("._-/:@", c));
  if (plain) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The command that shows what a write left: `vzcfg TABLE show KEY`, or the
// whole configuration after an import.
std::string show_command(const Parsed &p) {
  const std::string table = p.action->table;
  if (table == "import") return "vzcfg export";
  std::string text = "vzcfg " + table + " show";
  const auto index = p.inv.opts.find("--index");
  if (table != "store-type" && !p.inv.args.empty()) {
    text += " " + shell_word(p.inv.args[0]);
  } else if (index != p.inv.opts.end()) {
    text += " --index " + shell_word(index->second);
  }
  return text;
}

void run_action(Context &ctx, const Parsed &p, bool with_history) {
  if (!with_history) return p.action->run(ctx, p.inv);
  try {
    p.action->run(ctx, p.inv);
  } catch (const ToolError &) {
    print_history(ctx.out);
    throw;
  }
  print_history(ctx.out);
}

// with_history: print this process's event history after the command, in
// the process that ran it.
void run_command(Context &ctx, const Parsed &p, bool with_history) {
  std::string table = p.action->table, action = p.action->action;
  bool creates = action == "set" || action == "delete" || table == "import";
  bool writes = creates || (table == "repair" && p.inv.opts.count("--dry-run") == 0);
  if (p.action->needs_backend) make_backend(ctx, creates);
  // Held for the whole command: one writer at a time on a database file,
  // or on the cluster the writer's election, which the daemon takes too.
  const auto writer = vztools::store_site().writer_exclusion(
      {vztools::tool_identity(), "vzcfg pid " + std::to_string(getpid())});
  const bool direct = ctx.backend != nullptr && ctx.backend->direct();
  if (writes && direct) {
    std::string refusal;
    if (!writer->take_for_command(tool_words(), &refusal)) {
      throw ToolError{kExitFailed, refusal};
    }
  }
  // The child guards against a damaged file; on the cluster there is none,
  // and a child forked after the cluster's client started may hang in it.
  if (direct && !p.action->reads_itself && !vzplat::store_on_cluster()) {
    return run_reading_child([&] {
      // The child ends with _exit: the backend, and with it the audit
      // trail and its reservation of numbers, closes here first.
      struct CloseBackend {
        Context &ctx;
        ~CloseBackend() { ctx.backend.reset(); }
      } close_backend{ctx};
      writer->fence_here();
      run_action(ctx, p, with_history);
    });
  }
  try {
    run_action(ctx, p, with_history);
  } catch (const ToolError &e) {
    if (e.exit_code != kExitUnknown) throw;
    // A read that went unanswered changed nothing: the daemon was not
    // reached for it.
    if (!writes) throw ToolError{kExitUnreachable, e.message + "; nothing was changed"};
    throw ToolError{kExitUnknown, e.message + ": whether " + table + (action.empty() ? "" : " ") +
                                      action + " was carried out is unknown; see with `" +
                                      show_command(p) + "`"};
  }
}

int run(const std::vector<std::string> &tokens) {
  Context ctx;
  Parsed p = parse(tokens, &ctx.globals);
  set_json_errors(ctx.globals.json);
  if (std::string(p.action->table) != "history") {
    ctx.out = Output(ctx.globals.json);
    run_command(ctx, p, false);
    return kExitOk;
  }
  // The inner command is checked completely before it runs.
  Parsed inner;
  if (!p.inner.empty()) inner = parse(p.inner, &ctx.globals);
  set_json_errors(ctx.globals.json);
  ctx.out = Output(ctx.globals.json);
  if (inner.action != nullptr && std::string(inner.action->table) == "history") {
    fail_usage("history: give another command, not history");
  }
  if (inner.action == nullptr) {
    print_history(ctx.out);
    return kExitOk;
  }
  run_command(ctx, inner, true);
  return kExitOk;
}

}  // namespace
}  // namespace vzcfg

int main(int argc, char **argv) {
  std::vector<std::string> tokens(argv + 1, argv + argc);
  return vzcfg::guarded([&] { return vzcfg::run(tokens); });
}
