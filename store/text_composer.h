// text_composer.h: the bounded text composer behind the store's file names
// and paths, and behind the shell command lines of the key-file step.
//
// A TextComposer writes into one caller-owned buffer and never past it. It
// either holds the whole text it was given or, once anything did not fit,
// an argument was null or a file name held a "/", fails for good: finish()
// then leaves the empty string in the buffer, so a result is never a cut
// text, or a name reaching outside its directory, that could name some
// other file or run some other command.
//
// Thread safety: a composer is a value on its caller's stack; the buffers
// it writes are the caller's business (the path operations use process-wide
// static buffers and are therefore not thread safe).
#ifndef VZ_STORE_TEXT_COMPOSER_H_
#define VZ_STORE_TEXT_COMPOSER_H_

#include <cstddef>
#include <cstring>

namespace vz {

class TextComposer {
 public:
  // REQUIRES: buf points to cap writable bytes, cap >= 1. The buffer is
  // cleared to the empty string at once.
  TextComposer(char *buf, size_t cap) : buf_(buf), cap_(cap) { buf_[0] = '\0'; }

  // Appends text. A null text fails the composition.
  TextComposer &add(const char *text) {
    if (text == nullptr) return fail();
    return add_bytes(text, strnlen(text, cap_));
  }

  TextComposer &add_char(char c) { return add_bytes(&c, 1); }

  // Appends a label or name that becomes part of a file name. One with a
  // "/" fails: it would lead out of the directory the name is meant for.
  // "." and ".." pass, since every name gets a prefix or an extension.
  TextComposer &add_file_part(const char *text) {
    if (text == nullptr || std::strchr(text, '/') != nullptr) return fail();
    return add(text);
  }

  // Appends a directory followed by "/" unless it already ends with one.
  // A null or empty directory fails: it has no last character to test, and
  // joining a name to nothing would name a file relative to wherever the
  // caller happens to run, or at the file system's root.
  TextComposer &add_dir(const char *dir) {
    if (dir == nullptr || dir[0] == '\0') return fail();
    add(dir);
    if (ok_ && buf_[len_ - 1] != '/') add_char('/');
    return *this;
  }

  // Appends a name produced by another operation; the empty string there
  // means that operation refused its input, so this composition fails too.
  TextComposer &add_name(const char *name) {
    if (name == nullptr || name[0] == '\0') return fail();
    return add(name);
  }

  // Appends text as one single-quoted shell word: each ' inside becomes
  // '\'' (close the quote, an escaped quote, reopen).
  TextComposer &add_shell_word(const char *text) {
    if (text == nullptr) return fail();
    add_char('\'');
    for (const char *p = text; ok_ && *p != '\0'; ++p) {
      if (*p == '\'') {
        add("'\\''");
      } else {
        add_char(*p);
      }
    }
    return add_char('\'');
  }

  TextComposer &fail() {
    ok_ = false;
    buf_[0] = '\0';
    return *this;
  }

  bool ok() const { return ok_; }

  // The buffer: the whole text, or the empty string after a failure.
  const char *finish() {
    if (!ok_) buf_[0] = '\0';
    return buf_;
  }

 private:
  // Keeps one byte for the terminator; text that does not fit fails.
  TextComposer &add_bytes(const char *text, size_t n) {
    if (!ok_) return *this;
    if (n >= cap_ - len_) return fail();
    std::memcpy(buf_ + len_, text, n);
    len_ += n;
    buf_[len_] = '\0';
    return *this;
  }

  char *buf_;
  size_t cap_;
  size_t len_ = 0;
  bool ok_ = true;
};

}  // namespace vz

#endif  // VZ_STORE_TEXT_COMPOSER_H_
