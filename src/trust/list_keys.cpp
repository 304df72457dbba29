// The publisher's keys a setup list must be signed with: a build setting,
// compiled into each program on its own (the product, the test builds), so
// that one library of the program's code serves builds with and without keys.
#include "trust/trust.h"

const char k_list_keys[] = VELMORIN_LIST_KEYS;
