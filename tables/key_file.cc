// key_file.cc: the key-file step that ends every successful key-pair SET.
//
// When "<persistent root>/<label>.key.del" exists, it is moved onto
// "<persistent root>/<label>.key" and that file is copied into the runtime
// root, where it keeps the name <label>.key. Both commands run through
// my_system_conf; their results are not examined and nothing here changes
// the SET's result.
//
// Safety: each path reaches the shell as one single-quoted word, so no
// character of a label can change what a command does. A label that is not
// a plain file name (empty, ".", "..", or containing "/") runs nothing, and
// a path or command line that would not fit its buffer is not run at all
// rather than cut into some other command; both refusals are traced at
// error level.
#include "tables/key_file.h"

#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "frame/trace.h"
#include "store/text_composer.h"
#include "vererarevoziz.h"

namespace vz {
namespace {

// Each buffer keeps its last byte unused: a path holds at most 510
// characters and a command line at most 1022.
constexpr size_t kPathSize = 512;
constexpr size_t kPathLimit = kPathSize - 1;
constexpr size_t kCommandSize = 1024;
constexpr size_t kCommandLimit = kCommandSize - 1;
constexpr const char kSetAsideExt[] = ".key.del";
constexpr const char kKeyExt[] = ".key";
constexpr const char kMove[] = "mv -f";
constexpr const char kCopy[] = "cp -f";

bool is_plain_file_name(const char *label) {
  return label != nullptr && label[0] != '\0' && std::strcmp(label, ".") != 0 &&
         std::strcmp(label, "..") != 0 && std::strchr(label, '/') == nullptr;
}

// "<persistent root>/<label><ext>"; false when it would not fit.
bool persistent_file(char (&buf)[kPathSize], const char *label, const char *ext) {
  return TextComposer(buf, kPathLimit)
      .add(get_cert_store_path_persistent())
      .add_char('/')
      .add(label)
      .add(ext)
      .ok();
}

// "<verb> '<from>' '<to>'"; false when it would not fit.
bool command_line(char (&buf)[kCommandSize], const char *verb, const char *from, const char *to) {
  return TextComposer(buf, kCommandLimit)
      .add(verb)
      .add_char(' ')
      .add_shell_word(from)
      .add_char(' ')
      .add_shell_word(to)
      .ok();
}

void run_traced(const char *command) {
  TRACE("cert_en_rsa_keygen_config: command executed :%s", command);
  my_system_conf(command, nullptr, nullptr);
}

}  // namespace

void restore_key_file(const char *label) {
  if (!is_plain_file_name(label)) {
    TRACE_ERR("cert_en_rsa_keygen_config: Key File not restored, label is not a file name: %s",
              label != nullptr ? label : "");
    return;
  }
  char set_aside[kPathSize];
  char key[kPathSize];
  if (!persistent_file(set_aside, label, kSetAsideExt) || !persistent_file(key, label, kKeyExt)) {
    TRACE_ERR("cert_en_rsa_keygen_config: Key File not restored, path too long for label: %s",
              label);
    return;
  }
  if (access(set_aside, F_OK) != 0) return;
  TRACE("cert_en_rsa_keygen_config: Key File Present for label: %s", label);

  // Both lines are built before either runs, so the step never moves a key
  // file that it then cannot copy.
  char move[kCommandSize];
  char copy[kCommandSize];
  if (!command_line(move, kMove, set_aside, key) ||
      !command_line(copy, kCopy, key, get_cert_store_path_runtime())) {
    TRACE_ERR("cert_en_rsa_keygen_config: Key File not restored, command too long for label: %s",
              label);
    return;
  }
  run_traced(move);
  run_traced(copy);
}

}  // namespace vz
