// cli.cc: argument checks, field helpers and the two output forms.
#include "cli.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/hex.h"
#include "common/status_names.h"
#include "vzplat/pss2.h"

namespace vzcfg {

// Does not return, so the checks in this file use a value right after the test that guards it,
// with no else branch.
void fail_usage(const std::string &message) { throw ToolError{kExitUsage, message}; }

// A file the storage service finds damaged is reported in check's words,
// with check's status for a file that cannot be read, 2, as a reader's
// crash on it is.
void fail_status(const std::string &what, int32_t status) {
  if (status == static_cast<int32_t>(PSS2_ERR_CORRUPT)) {
    throw ToolError{kExitUsage,
                    what + ": database damaged: the storage service reports " + status_text(status),
                    true, status};
  }
  throw ToolError{kExitFailed, what + ": " + status_text(status), true, status};
}

namespace {
// Process-wide, because print_error is given no output object to ask; until set_json_errors is
// called, errors go out as plain text.
bool g_json_errors = false;
}  // namespace

void set_json_errors(bool json) { g_json_errors = json; }

void print_error(const std::string &message, bool has_status, int32_t status) {
  // An empty message carries an exit status alone: check and repair throw one after their findings
  // are already printed.
  if (message.empty()) return;
  if (!g_json_errors) {
    std::fprintf(stderr, "vzcfg: %s\n", message.c_str());
    return;
  }
  Json doc{{"error", message}};
  if (has_status) {
    const std::string name = status_name(status);
    // A status without a known name still goes out as its number in "value"; only the "status" key
    // is left out.
    if (!name.empty()) doc["status"] = name;
    doc["value"] = status;
  }
  // Indent -1 keeps the document on one line. The message may quote raw argument bytes, and the
  // replace handler substitutes invalid UTF-8 where dump would otherwise throw in the middle of
  // reporting an error.
  const std::string text = doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

const char *const kExitStatusHelp =
    "Exit status: 0 success; 1 an operation failed; 2 a refused argument or document,\n"
    "a damaged database file, or damaged entries that list, export or walk left out\n"
    "(each named on standard error; the rest is written); 3 the daemon could not be\n"
    "reached; 4 a write went out to the daemon and no answer came back, so whether it\n"
    "was carried out is unknown (`vzcfg TABLE show ...` tells).\n";

const std::string *Invocation::opt(const char *name) const {
  // nullptr means the option was not given, which differs from one given with an empty value. The
  // pointer looks into opts and lasts only as long as that entry.
  auto it = opts.find(name);
  return it == opts.end() ? nullptr : &it->second;
}

// max counts bytes, so a two-byte UTF-8 letter uses two of it.
void check_text(const std::string &text, size_t max, const std::string &what, bool allow_empty) {
  if (text.empty() && !allow_empty) fail_usage(what + " must not be empty");
  if (text.size() > max) {
    fail_usage(what + " is " + std::to_string(text.size()) + " characters long; at most " +
               std::to_string(max) + " are allowed");
  }
  // field_text stops at the first NUL, so whatever followed one would be lost on reading back.
  if (text.find('\0') != std::string::npos) fail_usage(what + " contains a NUL character");
}

void check_file_label(const std::string &label, const std::string &what) {
  if (label.find('/') == std::string::npos) return;
  fail_usage(what + " '" + label +
             "' contains '/': labels name files in the certificate store and must be plain "
             "file names");
}

namespace {

// Decimal, or hexadecimal with 0x; the whole text must be the number.
bool parse_integer(const std::string &text, bool allow_sign, long long *out) {
  // Twenty characters hold the longest signed 64-bit decimal, -9223372036854775808.
  if (text.empty() || text.size() > 20) return false;
  size_t start = (allow_sign && text[0] == '-') ? 1 : 0;
  if (start == text.size()) return false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    // At least one character must follow the prefix: a bare "0x" does not count as hex, and its x
    // then fails the digit test below.
    bool hex = text.size() > start + 2 && text[start] == '0' &&
               (text[start + 1] == 'x' || text[start + 1] == 'X');
    if (hex && i < start + 2) continue;
    // This test refuses what strtoll would let through, such as leading blanks or a plus sign. The
    // cast matters because isxdigit is undefined for negative char values.
    if (!(c >= '0' && c <= '9') && !(hex && std::isxdigit(static_cast<unsigned char>(c)))) {
      return false;
    }
  }
  // strtoll sets errno on overflow but never clears it, so a stale value would look like a
  // failure.
  errno = 0;
  char *end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  *out = value;
  return true;
}

}  // namespace

uint32_t parse_u32(const std::string &text, uint32_t min, uint32_t max, const std::string &what) {
  long long value = 0;
  if (!parse_integer(text, false, &value)) fail_usage(what + ": '" + text + "' is not a number");
  // Compared at 64 bits before narrowing: 4294967296 is refused here, where a cast first would
  // turn it into 0.
  if (value < static_cast<long long>(min) || value > static_cast<long long>(max)) {
    fail_usage(what + ": " + text + " is out of range (" + std::to_string(min) + "-" +
               std::to_string(max) + ")");
  }
  return static_cast<uint32_t>(value);
}

int32_t parse_i32(const std::string &text, const std::string &what) {
  long long value = 0;
  if (!parse_integer(text, true, &value)) fail_usage(what + ": '" + text + "' is not a number");
  if (value < INT32_MIN || value > INT32_MAX) {
    fail_usage(what + ": " + text + " is out of range (" + std::to_string(INT32_MIN) + "-" +
               std::to_string(INT32_MAX) + ")");
  }
  return static_cast<int32_t>(value);
}

void parse_hex(const std::string &text, uint8_t *field, size_t size, const std::string &what) {
  // Every check comes before the first write, so refused text leaves the field as it was. Shorter
  // input is padded with zeros: "0a0b" in a four-byte field gives 0a 0b 00 00.
  if (text.size() % 2 != 0) fail_usage(what + ": an odd number of hex digits");
  if (text.size() / 2 > size) {
    fail_usage(what + ": " + std::to_string(text.size() / 2) + " bytes; the field holds " +
               std::to_string(size));
  }
  std::vector<uint8_t> bytes;
  size_t bad = 0;
  if (!vztools::decode_hex(text, &bytes, &bad)) {
    fail_usage(what + ": '" + std::string(1, text[bad]) + "' is not a hex digit");
  }
  std::memset(field, 0, size);
  if (!bytes.empty()) std::memcpy(field, bytes.data(), bytes.size());  // data() may be null
}

std::string field_text(const char *field, size_t size) {
  // strnlen keeps the read inside the field when no terminator is present; all size bytes are then
  // the text.
  return std::string(field, strnlen(field, size));
}

// size must be at least 1. Text that does not fit is cut to size - 1 bytes so that the last byte
// stays zero: "abcde" in a four-byte field is kept as "abc".
void set_field_text(char *field, size_t size, const std::string &text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size() < size ? text.size() : size - 1);
}

namespace {

// Length of the UTF-8 sequence at text[i], or 0 when it is not one (a stray
// continuation byte, an overlong form, a surrogate, beyond U+10FFFF or cut
// short by the end).
size_t utf8_sequence(const unsigned char *text, size_t n, size_t i) {
  const unsigned char c = text[i];
  if (c < 0x80) return 1;
  size_t len;
  unsigned min_second = 0x80, max_second = 0xbf;
  // c0 and c1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    // The second byte's range narrows for four lead bytes: after e0 and f0 to shut out overlong
    // forms, after ed the surrogates, after f4 anything beyond U+10FFFF.
    if (c == 0xe0) min_second = 0xa0;
    if (c == 0xed) max_second = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) min_second = 0x90;
    if (c == 0xf4) max_second = 0x8f;
  } else {
    return 0;
  }
  // The length test must come first; it keeps text[i + 1] and the loop below within n.
  if (i + len > n || text[i + 1] < min_second || text[i + 1] > max_second) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((text[i + k] & 0xc0) != 0x80) return 0;
  }
  return len;
}

}  // namespace

// True when the field can be shown as text and set_field_text would rebuild the same bytes from
// it. An all-zero field passes as empty text.
bool field_is_plain_text(const char *field, size_t size) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(field);
  const size_t n = strnlen(field, size);
  if (n == size) return false;  // no terminator: the text would not fit back
  for (size_t i = n; i < size; ++i) {
    // Bytes after the terminator would vanish in text form, since set_field_text writes zeros
    // there.
    if (bytes[i] != 0) return false;
  }
  for (size_t i = 0; i < n;) {
    const size_t len = utf8_sequence(bytes, n, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string hex_of(const uint8_t *bytes, size_t size, bool trim) {
  // Only trailing zeros go, and parse_hex pads them back: 0a 00 0b 00 becomes "0a000b". An
  // all-zero field gives an empty string.
  if (trim) {
    while (size > 0 && bytes[size - 1] == 0) --size;
  }
  return vztools::hex_of(bytes, size);
}

// Days since 1970-01-01 to a civil date, without the host's time_t (which
// is 32 bits on some targets and cannot hold every u32 time).
std::string iso_time(uint32_t seconds) {
  // Zero stands for no time, so the epoch itself is never printed as a date.
  if (seconds == 0) return "-";
  int64_t days = seconds / 86400;
  uint32_t rest = seconds % 86400;
  // Counts days from 0000-03-01. With years starting in March the leap day comes last, so it
  // shifts no other month. For 951782400, days is 11016 and z is 730484.
  int64_t z = days + 719468;
  // 146097 days make one 400-year cycle. z is never negative here, so plain division suffices. The
  // example gives era 4 and doe 146096, the cycle's last day.
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  // The corrections take out leap days so that the last day of a leap year does not spill into the
  // next: the example gives 145999 / 365 = 399, not 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March run in groups of five with 153 days. In the example doy 365 gives mp 11, day
  // 29 and month 2.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence the 1: 399 + 1600 + 1 =
  // 2000, so the example prints 2000-02-29.
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[32];
  std::snprintf(text, sizeof text, "%04" PRId64 "-%02" PRId64 "-%02" PRId64 "T%02u:%02u:%02uZ",
                year, month, day, rest / 3600, rest / 60 % 60, rest % 60);
  return text;
}

namespace {

// Control characters would move a terminal's cursor: show them as \xNN.
std::string printable(const std::string &text) {
  std::string out;
  // Taken as unsigned, bytes from 0x80 up pass through and UTF-8 text stays whole; as signed char
  // they would fall below 0x20 and be escaped.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

void Output::table(const std::vector<std::string> &columns,
                   const std::vector<std::vector<std::string>> &rows) const {
  std::vector<size_t> width(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) width[c] = columns[c].size();
  std::vector<std::vector<std::string>> shown;
  for (const auto &row : rows) {
    std::vector<std::string> cells;
    for (size_t c = 0; c < columns.size(); ++c) {
      // Escaped before measuring, since "\x0a" takes four columns where the raw byte took one. A
      // row shorter than columns gets empty cells; cells beyond them are dropped.
      cells.push_back(printable(c < row.size() ? row[c] : ""));
      if (cells.back().size() > width[c]) width[c] = cells.back().size();
    }
    shown.push_back(std::move(cells));
  }
  auto print_row = [&](const std::vector<std::string> &cells) {
    std::string text;
    for (size_t c = 0; c < cells.size(); ++c) {
      text += cells[c];
      // Two blanks part the columns, and the last cell is not padded, so lines carry no trailing
      // blanks. width is the column's maximum, so the subtraction cannot wrap.
      if (c + 1 < cells.size()) text += std::string(width[c] - cells[c].size() + 2, ' ');
    }
    std::cout << text << '\n';
  };
  print_row(columns);
  for (const auto &cells : shown) print_row(cells);
}

void Output::fields(const std::vector<std::pair<std::string, std::string>> &fields) const {
  size_t width = 0;
  for (const auto &f : fields) width = f.first.size() > width ? f.first.size() : width;
  for (const auto &f : fields) {
    std::cout << f.first << ':' << std::string(width - f.first.size() + 2, ' ')
              << printable(f.second) << '\n';
  }
}

// A newline inside text is escaped too, so one call prints exactly one line.
void Output::line(const std::string &text) const { std::cout << printable(text) << '\n'; }

void Output::document(const Json &doc) const {
  std::cout << doc.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

}  // namespace vzcfg
