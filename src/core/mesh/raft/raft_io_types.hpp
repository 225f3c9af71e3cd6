#pragma once
// The consensus engine's C header, which declares no C linkage of its own.
extern "C" {
#include <raft.h>
}
