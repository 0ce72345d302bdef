// key_file.cc: placeholder until the key-file step lands.
#include "tables/key_file.h"

namespace vz {
void restore_key_file(const char *) {}
}  // namespace vz
