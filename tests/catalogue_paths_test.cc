// The positions of the record catalogue's paths, as the tools walk them
// (tools/common/catalogue_fields.h): vzcfg prints, reads and offers the
// fields of a row in the order of their positions, and vzsnmp serves MIB
// column n from the field at n. A row whose positions skip a number, or
// give one to two fields, would shift or hide a column without any other
// test of that row failing; a field on a path without its name there
// would print nothing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "format/record_catalogue.h"
#include "tools/common/catalogue_fields.h"

namespace {

namespace cat = vz::catalogue;

struct Path {
  const char *what;
  vztools::PathPosition at;
  const char *cat::Field::*name;
};

const std::vector<Path> kPaths = {
    {"json", &cat::Field::json_at, &cat::Field::json},
    {"column", &cat::Field::column_at, &cat::Field::json},
    {"option", &cat::Field::option_at, &cat::Field::option},
    {"change", &cat::Field::change_at, &cat::Field::change},
    {"mib", &cat::Field::mib_column, &cat::Field::mib},
};

TEST(CataloguePaths, EveryPathNumbersItsFieldsOneToNWithOneNameAPosition) {
  for (const cat::Record &r : cat::kRecords) {
    for (const Path &p : kPaths) {
      SCOPED_TRACE(std::string(r.what) + ", " + p.what);
      std::map<unsigned, std::vector<const cat::Field *>> by_position;
      for (const cat::Field &f : r.fields) {
        if (f.*p.at == 0) continue;
        ASSERT_NE(f.*p.name, nullptr) << f.c_name << " has a position but no name";
        by_position[f.*p.at].push_back(&f);
      }
      unsigned expected = 1;
      for (const auto &[position, fields] : by_position) {
        EXPECT_EQ(position, expected++) << "a position is skipped";
        for (size_t i = 1; i < fields.size(); ++i) {
          // Only the elements of one JSON array share a position.
          EXPECT_STREQ(fields[i]->json, fields[0]->json) << fields[i]->c_name;
          EXPECT_GE(fields[i]->json_slot, 0) << fields[i]->c_name;
        }
      }
    }
  }
}

TEST(CataloguePaths, EveryOptionHasItsArgumentAndHelpAndEveryTableItsNamedKey) {
  for (const cat::Record &r : cat::kRecords) {
    SCOPED_TRACE(r.what);
    for (const cat::Field &f : r.fields) {
      if (f.option == nullptr) continue;
      EXPECT_NE(f.option_arg, nullptr) << f.c_name;
      EXPECT_NE(f.option_help, nullptr) << f.c_name;
    }
    if (r.key_arg != nullptr) {
      EXPECT_NE(vztools::named_key(r), nullptr);
    }
  }
}

}  // namespace
