// snmp_expect.h: how the end-to-end tests of the subagent hold a walk
// against what they expect: values as the stock tools print them with -Ox
// (numbers, quoted hex octets, DateAndTime of a set_time), and a table's
// instances, column by column, against rows given by label or by index
// sub-identifiers.
#ifndef VZ_TESTS_SUPPORT_SNMP_EXPECT_H_
#define VZ_TESTS_SUPPORT_SNMP_EXPECT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "support/snmp_e2e.h"

namespace vz::test::snmp_e2e {

inline std::string hex(const void *bytes, size_t n) {
  std::string s = "\"";
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X ", static_cast<const unsigned char *>(bytes)[i]);
    s += b;
  }
  return s + "\"";
}
inline std::string text(const char *field) { return hex(field, std::strlen(field)); }
inline std::string number(uint32_t v) { return std::to_string(v); }

// DateAndTime of a set_time: 11 octets, UTC.
inline std::string date_and_time(uint32_t seconds) {
  const time_t t = seconds;
  struct tm tm {};
  gmtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  const unsigned char o[11] = {static_cast<unsigned char>(year >> 8),
                               static_cast<unsigned char>(year & 0xff),
                               static_cast<unsigned char>(tm.tm_mon + 1),
                               static_cast<unsigned char>(tm.tm_mday),
                               static_cast<unsigned char>(tm.tm_hour),
                               static_cast<unsigned char>(tm.tm_min),
                               static_cast<unsigned char>(tm.tm_sec),
                               0,
                               '+',
                               0,
                               0};
  return hex(o, sizeof o);
}

// One expected row: its label and the value of each column from 2 on.
struct Row {
  std::string label;
  std::vector<std::string> cells;
};

// One expected row by its index sub-identifiers.
struct IndexedRow {
  Oid index;
  std::vector<std::string> cells;
};

// The instances of one table in a walk, column by column, must be exactly
// rows (in this order) in every column, with each cell's value.
inline void expect_indexed_table(const std::vector<Binding> &walk, unsigned long table,
                                 const std::vector<IndexedRow> &rows) {
  const size_t columns = rows.empty() ? 0 : rows[0].cells.size();
  std::vector<Binding> got;
  const Oid prefix = column_oid(table, 0);
  for (const auto &b : walk) {
    if (b.oid.size() > prefix.size() &&
        std::equal(prefix.begin(), prefix.end() - 1, b.oid.begin())) {
      got.push_back(b);
    }
  }
  ASSERT_EQ(got.size(), rows.size() * columns) << "table " << table;
  size_t i = 0;
  for (size_t c = 0; c < columns; ++c) {
    for (const auto &row : rows) {
      Oid want = column_oid(table, c + 2);
      want.insert(want.end(), row.index.begin(), row.index.end());
      EXPECT_EQ(oid_text(got[i].oid), oid_text(want));
      EXPECT_EQ(got[i].value, row.cells[c]) << oid_text(got[i].oid);
      ++i;
    }
  }
}

inline void expect_table(const std::vector<Binding> &walk, unsigned long table,
                         const std::vector<Row> &rows) {
  std::vector<IndexedRow> indexed;
  for (const auto &row : rows) {
    const Oid at = instance(table, 0, row.label);
    indexed.push_back(
        {Oid(at.begin() + static_cast<long>(column_oid(table, 0).size()), at.end()), row.cells});
  }
  expect_indexed_table(walk, table, indexed);
}

inline void expect_increasing(const std::vector<Binding> &walk) {
  for (size_t i = 1; i < walk.size(); ++i) {
    ASSERT_LT(walk[i - 1].oid, walk[i].oid) << "at " << oid_text(walk[i].oid);
  }
}

}  // namespace vz::test::snmp_e2e

#endif  // VZ_TESTS_SUPPORT_SNMP_EXPECT_H_
