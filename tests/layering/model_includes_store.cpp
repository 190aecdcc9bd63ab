// Must not build: the fact model cannot see the store above it.
#include "durable/store.h"
#include "topology.h"
