// trace_format.cc: the conversions the trace formatter writes itself.
//
// A conversion is '%', an optional precision ('.' and digits, or ".*", for
// %s only), an optional length (l, ll, z) and one of s d i u x X p %. An
// integer is read as the conversion's type reads it from a variadic call
// (int, long, long long or size_t), so its value and its text are what
// snprintf makes of the same argument.
#include "frame/trace_format.h"

#include <climits>
#include <cstring>

namespace vz {
namespace {

// The output buffer: characters past the room are dropped, as snprintf
// drops them.
class Out {
 public:
  Out(char *buf, size_t size) : buf_(buf), room_(size - 1) {}
  void put(char c) {
    if (len_ < room_) buf_[len_++] = c;
  }
  void put(const char *s, size_t n) {
    const size_t take = n < room_ - len_ ? n : room_ - len_;
    std::memcpy(buf_ + len_, s, take);
    len_ += take;
  }
  // Copies s up to its terminator or max characters.
  void put_string(const char *s, size_t max) {
    const size_t room = room_ - len_;
    const size_t limit = max < room ? max : room;
    const size_t n = strnlen(s, limit);
    std::memcpy(buf_ + len_, s, n);
    len_ += n;
  }
  long finish() {
    buf_[len_] = '\0';
    return static_cast<long>(len_);
  }

 private:
  char *buf_;
  size_t room_;
  size_t len_ = 0;
};

enum class Length { kNone, kLong, kLongLong, kSize };

// Digits are made with constant divisors (a shift for hex), never a
// division by a variable base.
template <unsigned Base>
void put_unsigned(Out &out, unsigned long long v, bool upper) {
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char tmp[24];
  size_t n = 0;
  do {
    tmp[sizeof tmp - ++n] = digits[v % Base];
    v /= Base;
  } while (v != 0);
  out.put(tmp + sizeof tmp - n, n);
}

// The value of an integer argument as a conversion of this length reads it.
long long as_signed(const TraceArg &a, Length len) {
  const long long v = a.kind == TraceArg::Kind::kSigned ? a.i : static_cast<long long>(a.u);
  switch (len) {
    case Length::kNone:
      return static_cast<int>(v);
    case Length::kLong:
      return static_cast<long>(v);
    case Length::kSize:
      return static_cast<std::make_signed_t<size_t>>(v);
    case Length::kLongLong:
      break;
  }
  return v;
}

unsigned long long as_unsigned(const TraceArg &a, Length len) {
  const unsigned long long v =
      a.kind == TraceArg::Kind::kSigned ? static_cast<unsigned long long>(a.i) : a.u;
  switch (len) {
    case Length::kNone:
      return static_cast<unsigned>(v);
    case Length::kLong:
      return static_cast<unsigned long>(v);
    case Length::kSize:
      return static_cast<size_t>(v);
    case Length::kLongLong:
      break;
  }
  return v;
}

bool is_integer(const TraceArg &a) {
  return a.kind == TraceArg::Kind::kSigned || a.kind == TraceArg::Kind::kUnsigned;
}

Length read_length(const char **p) {
  if (**p == 'z') {
    ++*p;
    return Length::kSize;
  }
  if (**p != 'l') return Length::kNone;
  ++*p;
  if (**p != 'l') return Length::kLong;
  ++*p;
  return Length::kLongLong;
}

}  // namespace

long format_known(char *buf, size_t size, const char *fmt, const TraceArg *args, size_t count) {
  Out out(buf, size);
  size_t next = 0;
  const auto take = [&]() -> const TraceArg * { return next < count ? &args[next++] : nullptr; };
  for (const char *p = fmt; *p != '\0';) {
    const char *pct = std::strchr(p, '%');
    if (pct == nullptr) {
      out.put(p, std::strlen(p));
      break;
    }
    out.put(p, static_cast<size_t>(pct - p));
    p = pct + 1;
    if (*p == '%') {
      out.put('%');
      ++p;
      continue;
    }
    // Precision: %s only.
    bool has_precision = false;
    long long precision = 0;
    if (*p == '.') {
      ++p;
      has_precision = true;
      if (*p == '*') {
        const TraceArg *a = take();
        if (a == nullptr || !is_integer(*a)) return -1;
        precision = as_signed(*a, Length::kNone);
        if (precision < 0) has_precision = false;  // as if none were given
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') {
          precision = precision * 10 + (*p - '0');
          if (precision > INT_MAX) return -1;
          ++p;
        }
      }
    }
    const Length len = read_length(&p);
    const char conv = *p;
    if (conv == '\0') return -1;
    ++p;
    const TraceArg *a = take();
    if (a == nullptr) return -1;
    if (conv == 's') {
      if (len != Length::kNone || a->kind != TraceArg::Kind::kString || a->s == nullptr) return -1;
      out.put_string(a->s, has_precision ? static_cast<size_t>(precision) : SIZE_MAX);
      continue;
    }
    if (has_precision) return -1;
    switch (conv) {
      case 'd':
      case 'i': {
        if (!is_integer(*a)) return -1;
        const long long v = as_signed(*a, len);
        if (v < 0) out.put('-');
        put_unsigned<10>(out, v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v, false);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
        if (!is_integer(*a)) return -1;
        if (conv == 'u') {
          put_unsigned<10>(out, as_unsigned(*a, len), false);
        } else {
          put_unsigned<16>(out, as_unsigned(*a, len), conv == 'X');
        }
        break;
      case 'p':
        if (len != Length::kNone || a->kind != TraceArg::Kind::kPointer || a->p == nullptr) {
          return -1;
        }
        out.put("0x", 2);
        put_unsigned<16>(out, reinterpret_cast<uintptr_t>(a->p), false);
        break;
      default:
        return -1;
    }
  }
  return out.finish();
}

}  // namespace vz
