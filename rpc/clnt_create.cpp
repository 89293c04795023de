#include "pluginInt.h"
CLIENT *ClntCreate(const char *, unsigned long, unsigned long, int *, bool_t) { return nullptr; }
