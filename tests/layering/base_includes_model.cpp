// Must not build: the base layer cannot see the fact model above it.
#include "json_value.h"
#include "topology.h"
