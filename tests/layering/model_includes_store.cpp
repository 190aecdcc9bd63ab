// Must not build: the fact model cannot see the store above it.
#include "topology.h"
#include "durable/store.h"
