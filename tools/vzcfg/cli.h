// cli.h: what every command of the operator tool shares.
//
// The grammar is `vzcfg [GLOBAL OPTIONS] TABLE [ACTION] [ARGS] [OPTIONS]`.
// Each command is one Action row: its words, its usage line, the options it
// takes and the function that runs it. A command line is parsed and every
// argument checked against its row before a backend is made, so nothing is
// sent or written for a command line that is refused.
//
// Failures travel as ToolError up to main, which prints its message as one
// line on standard error (with --json, one JSON object: the message, and
// the status's name and value when a status caused it) and exits with its
// code; no exception leaves main.
#ifndef VZCFG_CLI_H_
#define VZCFG_CLI_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace vzcfg {

using Json = nlohmann::ordered_json;

class Backend;

// Exit statuses of the tool.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,       // the operation ran and failed (a status came back)
  kExitUsage = 2,        // a command line, an argument or a document was refused, or a
                         // database file is damaged
  kExitUnreachable = 3,  // the daemon could not be reached
  kExitUnknown = 4,      // a write went out to the daemon and no answer came back
};

// The exit status text of --help and the manual page.
extern const char *const kExitStatusHelp;

// status: the library's or the storage service's status behind the
// failure, when there is one (has_status), for --json's error object.
struct ToolError {
  int exit_code;
  std::string message;
  bool has_status = false;
  int32_t status = 0;
};

[[noreturn]] void fail_usage(const std::string &message);
// "WHAT: STATUS" with exit status 1; a damaged file (PSS2_ERR_CORRUPT)
// says "WHAT: database damaged: the storage service reports STATUS" with
// exit status 2.
[[noreturn]] void fail_status(const std::string &what, int32_t status);

// One failure or report line on standard error: "vzcfg: MESSAGE", or with
// --json (set_json_errors) one JSON object, {"error": "...", "status":
// "PSS2_ERR_CORRUPT", "value": 1078460420} (the status's name and value
// when has_status). An empty message prints nothing.
void print_error(const std::string &message, bool has_status, int32_t status);
// With --json, errors are JSON too: set once the command line is parsed.
void set_json_errors(bool json);

// Limits of the text fields, characters without the terminator.
constexpr size_t kLabelMax = 64;  // trustpoint, key-pair and op-params labels
constexpr size_t kNameMax = 63;   // map names, issuer names, map texts

// Argument checks. Each refuses its input with a usage error naming what.
void check_text(const std::string &text, size_t max, const std::string &what, bool allow_empty);
// Refuses a label with a "/": the store's file names are made of labels,
// and such a label would name no file inside the store.
void check_file_label(const std::string &label, const std::string &what);
uint32_t parse_u32(const std::string &text, uint32_t min, uint32_t max, const std::string &what);
int32_t parse_i32(const std::string &text, const std::string &what);
// Decodes hex (an even number of digits) into a zero-filled field of size
// bytes; shorter input leaves the rest zero.
void parse_hex(const std::string &text, uint8_t *field, size_t size, const std::string &what);

// Bounded reads and writes of fixed text fields.
std::string field_text(const char *field, size_t size);
// REQUIRES: text.size() < size (checked before by check_text).
void set_field_text(char *field, size_t size, const std::string &text);
// True when the field's text alone restores it: valid UTF-8 up to a
// terminator within the field, and nothing but zero bytes after it.
bool field_is_plain_text(const char *field, size_t size);
// Hex of size bytes; with trim, trailing zero bytes are left out.
std::string hex_of(const uint8_t *bytes, size_t size, bool trim);
// set_time as an ISO 8601 date in UTC ("2026-12-22T17:04:05Z"); 0 is "-".
std::string iso_time(uint32_t seconds);

// Global options, accepted before and after the table word.
struct Globals {
  std::string db;        // --db FILE: work on the database files directly
  std::string debug_db;  // --debug-db FILE
  std::string socket;    // --socket PATH
  bool json = false;     // --json
};

struct OptionSpec {
  const char *name;        // "--index"
  const char *value_name;  // "N"; null for a flag
  const char *help;
};

// A parsed command line of one action.
struct Invocation {
  std::vector<std::string> args;
  std::map<std::string, std::string> opts;
  const std::string *opt(const char *name) const;
};

// Where a command's results go: aligned text for people, or JSON.
class Output {
 public:
  explicit Output(bool json) : json_(json) {}
  bool json() const { return json_; }
  void table(const std::vector<std::string> &columns,
             const std::vector<std::vector<std::string>> &rows) const;
  void fields(const std::vector<std::pair<std::string, std::string>> &fields) const;
  void line(const std::string &text) const;
  void document(const Json &doc) const;

 private:
  bool json_;
};

struct Context {
  Globals globals;
  Output out{false};
  std::unique_ptr<Backend> backend;
  Backend &db() { return *backend; }
};

struct Action {
  const char *table;   // first word
  const char *action;  // second word; "" when the table word is the whole command
  const char *args;    // "LABEL", "[FILE]", ...
  const char *summary;
  size_t min_args;
  size_t max_args;
  std::vector<OptionSpec> options;
  void (*run)(Context &ctx, const Invocation &inv);
  bool needs_backend = true;
  // True when the command reads untrusted files in a child of its own
  // (check, repair); every other --db command runs in a child as a whole.
  bool reads_itself = false;
};

// Registration of the commands, one function per source file.
void add_table_actions(std::vector<Action> &actions);
void add_value_actions(std::vector<Action> &actions);
void add_count_actions(std::vector<Action> &actions);
void add_path_actions(std::vector<Action> &actions);
void add_transfer_actions(std::vector<Action> &actions);
void add_check_actions(std::vector<Action> &actions);
void add_audit_actions(std::vector<Action> &actions);

}  // namespace vzcfg

#endif  // VZCFG_CLI_H_
