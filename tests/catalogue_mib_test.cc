// The MIB module against the record catalogue: the subagent serves each
// table at the arc, columns and VzrTableId number the catalogue gives, so
// a row that names a wrong column, or a column the MIB adds without a
// field, would serve one object's values under another's name. Read from
// the module's text itself (mibs/VERERAREVOZIZ-MIB.txt).
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "format/record_catalogue.h"
#include "tools/common/catalogue_fields.h"

namespace {

namespace cat = vz::catalogue;

struct MibObject {
  std::string syntax;
  std::string parent;
  unsigned arc = 0;
};

// Every OBJECT-TYPE of the module: its SYNTAX and where it hangs.
std::map<std::string, MibObject> read_objects() {
  std::ifstream in(std::string(VZ_SOURCE_DIR) + "/mibs/VERERAREVOZIZ-MIB.txt");
  std::map<std::string, MibObject> objects;
  std::string line, name;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (second == "OBJECT-TYPE" && line.rfind(first, 0) == 0) name = first;
    if (name.empty()) continue;
    if (first == "SYNTAX") objects[name].syntax = line.substr(line.find("SYNTAX") + 6);
    if (const size_t at = line.find("::= {"); at != std::string::npos) {
      std::istringstream where(line.substr(at + 5));
      where >> objects[name].parent >> objects[name].arc;
      name.clear();
    }
  }
  return objects;
}

std::string trimmed(const std::string &text) {
  const size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first);
}

// The SYNTAX a field's form is served with (vzsnmp's record_cell).
bool syntax_fits(const cat::Field &f, const std::string &syntax) {
  const std::string s = trimmed(syntax);
  switch (f.form) {
    case cat::Form::kWord:
      return vztools::is_set_time(f) ? s == "DateAndTime" : s.rfind("Unsigned32", 0) == 0;
    case cat::Form::kSignedWord:
      return s.rfind("Integer32", 0) == 0;
    case cat::Form::kBlock:
      return s.rfind("Unsigned32", 0) == 0;  // its used length
    default:
      return s.rfind("OCTET STRING", 0) == 0;
  }
}

// "vzrKeyPairTable" -> "keyPair", as VzrTableId names the table.
std::string table_id_name(const std::string &object) {
  std::string name = object.substr(3, object.size() - 3 - 5);
  name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

TEST(CatalogueMib, EveryTableSitsAtItsArcWithExactlyTheCatalogueColumns) {
  const auto objects = read_objects();
  ASSERT_TRUE(objects.count("vzrTrustpointTable")) << "the module was not read";
  std::ifstream module(std::string(VZ_SOURCE_DIR) + "/mibs/VERERAREVOZIZ-MIB.txt");
  const std::string text((std::istreambuf_iterator<char>(module)), {});
  size_t tables = 0;
  for (const cat::Record &r : cat::kRecords) {
    if (r.mib_object == nullptr || r.mib_scalar) continue;
    ++tables;
    SCOPED_TRACE(r.mib_object);
    ASSERT_TRUE(objects.count(r.mib_object));
    const MibObject &table = objects.at(r.mib_object);
    EXPECT_EQ(table.parent, "vzrObjects");
    EXPECT_EQ(table.arc, unsigned{r.mib_arc});
    EXPECT_NE(text.find(table_id_name(r.mib_object) + "(" + std::to_string(r.table_id) + ")"),
              std::string::npos)
        << "VzrTableId does not number it " << int{r.table_id};
    std::string entry = trimmed(table.syntax).substr(std::string("SEQUENCE OF ").size());
    entry[0] = 'v';
    std::map<std::string, unsigned> in_mib, in_catalogue;
    for (const auto &[name, o] : objects) {
      if (o.parent == entry) in_mib[name] = o.arc;
    }
    for (const cat::Field &f : r.fields) {
      if (f.mib == nullptr) continue;
      in_catalogue[f.mib] = f.mib_column;
      if (objects.count(f.mib)) {
        EXPECT_TRUE(syntax_fits(f, objects.at(f.mib).syntax)) << f.mib << ": " << f.c_name;
      }
    }
    EXPECT_EQ(in_catalogue, in_mib);
  }
  EXPECT_EQ(tables, 6u);
}

TEST(CatalogueMib, EveryScalarSitsAtItsArcUnderTheScalars) {
  const auto objects = read_objects();
  for (const cat::Record &r : cat::kRecords) {
    if (!r.mib_scalar) continue;
    SCOPED_TRACE(r.mib_object);
    ASSERT_TRUE(objects.count(r.mib_object));
    EXPECT_EQ(objects.at(r.mib_object).parent, "vzrScalars");
    EXPECT_EQ(objects.at(r.mib_object).arc, unsigned{r.mib_arc});
    EXPECT_EQ(trimmed(objects.at(r.mib_object).syntax), "Unsigned32");
  }
}

}  // namespace
