// Must not build: the store cannot see the network above it.
#include "durable/store.h"
#include "lib/node.h"
