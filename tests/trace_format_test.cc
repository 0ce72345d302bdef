// trace_format_test.cc: the trace formatter writes what snprintf writes,
// for the conversions it formats itself, for those it hands to snprintf,
// and for every message the library's operations trace.
#include "frame/trace_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/trace.h"
#include "support/test_env.h"
#include "vererarevoziz.h"
#include "vzplat/settings.h"

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
// Formats with both and compares text and length, in a trace record's
// buffer and in small ones that cut the text.
template <typename... Args>
void expect_same(const char *fmt, Args... args) {
  for (size_t size : {size_t{512}, size_t{1}, size_t{5}, size_t{12}}) {
    std::vector<char> want(size, 'W');
    std::vector<char> got(size, 'G');
    std::snprintf(want.data(), size, fmt, args...);
    const size_t n = vz::format_trace(got.data(), size, fmt, args...);
    EXPECT_STREQ(want.data(), got.data()) << "format \"" << fmt << "\" in " << size << " bytes";
    EXPECT_EQ(strnlen(want.data(), size), n) << fmt;
  }
}
#pragma GCC diagnostic pop

TEST(TraceFormatTest, WritesWhatSnprintfWrites) {
  int marker = 0;
  const char *label = "tp-1";
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  expect_same("cert_en_conf_open: entering...");
  expect_same("");
  expect_same("100%% done %s", "now");
  expect_same("cert_en_conf_close: returning %d", 0);
  expect_same("%d %d %d %i", -1, INT_MIN, INT_MAX, 42);
  expect_same("%d", static_cast<uint32_t>(0x80000000u));  // read as an int, as printf does
  expect_same("%u %x %X", 0u, 0xffffffffu, 0xdeadbeefu);
  expect_same("%u", -5);
  expect_same("rcode = %x syserr2str = %s", 0x40480003u, "key not found");
  expect_same("%ld %lu %lx %lld %llu %zu", -7L, 7UL, 0xabcUL, LLONG_MIN, ULLONG_MAX, SIZE_MAX);
  expect_same("key %p", static_cast<void *>(&marker));
  expect_same("label %.64s index %d", label, 3);
  expect_same("%.2s|%.0s|%.*s|%.*s", label, label, 3, label, -1, label);
  expect_same("%.*s", 4, unterminated);
  expect_same("%s: skipping %u bytes\n", "fill", 64u);
  expect_same("%s", std::string(700, 'x').c_str());
  expect_same("%c%c", 'o', 'k');
}

TEST(TraceFormatTest, HandsEverythingElseToSnprintf) {
  expect_same("%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42);
  expect_same("%08x %#x %10s %-10s|", 0xbeefu, 0xbeefu, "r", "l");
  expect_same("%hd %hhu", 70000, 300);
  expect_same("%.3d %o", 7, 8u);
  expect_same("%f %e %g", 1.5, 2.5, 3.5);
  // Opaque to the compiler, which would otherwise warn of the null %s.
  const char *volatile null_text = nullptr;
  expect_same("%s and %p", null_text, static_cast<void *>(nullptr));
  expect_same("%.3s", null_text);
}

// Every event an operation records must be the line the debug print makes
// of the same format and arguments, which snprintf formats: the debug print
// is switched on beside the history and its lines compared with the events.
class TracedMessagesTest : public vz::test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    err_path_ = dir() + "/stderr.txt";
    std::fflush(stderr);
    saved_stderr_ = dup(2);
    const int fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);
    plat_set_print_level(0, 1);
  }
  void TearDown() override {
    plat_set_print_level(0, 0);
    std::fflush(stderr);
    dup2(saved_stderr_, 2);
    close(saved_stderr_);
    DbTest::TearDown();
  }
  // The printed lines, without the module name.
  std::vector<std::string> printed() const {
    std::fflush(stderr);
    std::vector<std::string> lines;
    const std::string all = vz::test::read_file(err_path_);
    const std::string prefix = std::string(sdwrap_dbg_modname) + ": ";
    size_t at = 0;
    for (size_t nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string line = all.substr(at, nl - at);
      if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
  }

 private:
  std::string err_path_;
  int saved_stderr_ = -1;
};

TEST_F(TracedMessagesTest, EveryRecordedEventIsThePrintedLine) {
  cert_en_filter_map_conf_t map{};
  std::snprintf(map.map_name, sizeof map.map_name, "%s", "map-a");
  ASSERT_EQ(0, cert_en_filter_map_config(conf(), CERT_EN_SET_REQ, &map));
  std::snprintf(map.map_name, sizeof map.map_name, "%s", "map-bb");
  ASSERT_EQ(0, cert_en_filter_map_config(conf(), CERT_EN_SET_REQ, &map));
  cert_en_filter_map_conf_t walk{};
  while (cert_en_filter_map_config(conf(), CERT_EN_SNMP_GETNEXT_REQ, &walk) == 0) {
  }
  cert_en_filter_map_conf_t missing{};
  std::snprintf(missing.map_name, sizeof missing.map_name, "%s", "absent");
  EXPECT_NE(0, cert_en_filter_map_config(conf(), CERT_EN_GET_REQ, &missing));
  cert_en_trustpoint_conf_t tp{};
  tp.index = 7;
  EXPECT_NE(0, cert_en_trustpoint_config(conf(), CERT_EN_GET_REQ, &tp));
  uint32_t counts[2] = {};
  EXPECT_EQ(0, cert_en_global_config(conf(), CERT_EN_GET_REQ, counts));
  const std::string nowhere = dir() + "/no-such-dir/conf.db";
  EXPECT_NE(0, cert_en_global_config(nowhere.c_str(), CERT_EN_GET_REQ, counts));

  const std::vector<std::string> events = history();
  const std::vector<std::string> lines = printed();
  ASSERT_GT(events.size(), 20u);
  ASSERT_EQ(events.size(), lines.size());
  for (size_t i = 0; i < events.size(); ++i) {
    std::string event = events[i];
    while (!event.empty() && event.back() == '\n') event.pop_back();  // the print drops them
    EXPECT_EQ(lines[i], event) << "event " << i;
  }
}

}  // namespace
