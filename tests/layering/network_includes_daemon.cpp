// Must not build: the network cannot see the daemon above it.
#include "lib/node.h"
#include "lib/run.h"
