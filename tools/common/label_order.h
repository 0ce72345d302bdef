// label_order.h: the order in which the SNMP agent walks the label- and
// name-keyed tables, for the tools that show a table in that order from
// entries read in key order.
//
// Label order: a shorter label first, labels of equal length byte by byte
// as unsigned bytes ("a" < "b" < "aa" < "ab"), which is the order of the
// tables' SNMP instances (an octet-string index is its length, then its
// bytes). Reading a table once in key order and sorting it so gives the
// answer of a walk of label-order steps at the cost of one pass, where
// each step reads the whole table again.
#ifndef VZ_TOOLS_COMMON_LABEL_ORDER_H_
#define VZ_TOOLS_COMMON_LABEL_ORDER_H_

#include <algorithm>
#include <string_view>
#include <vector>

namespace vztools {

inline bool label_before(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // char_traits<char> compares as unsigned bytes
}

// Sorts items by label_before(label(item)), equal labels in their order.
template <typename Item, typename Label>
void sort_in_label_order(std::vector<Item> *items, Label label) {
  std::stable_sort(items->begin(), items->end(),
                   [&](const Item &a, const Item &b) { return label_before(label(a), label(b)); });
}

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_LABEL_ORDER_H_
