// One memory budget for everything the trace server holds for its consumers: the queues
// of the file, stdout and trace-view sinks, every viewer's queue and the forwarding
// sinks' queues, together. Each part has a fixed share of it, and the shares add up to
// the whole budget, so that a stuck consumer (a viewer that never reads, a collector
// that is away) never takes room from another (the trace file):
//
//   file sink 3/8, stdout sink 1/8, trace-view sink 1/8, its viewers together 1/8,
//   forwarding sinks together 2/8.
//
// A queue past its share takes no more text: the lines are dropped and counted, and
// its drop marker shows them. The budget is "VN_TRC_MEMORY_BUDGET" MiB of the server's
// own settings (default 256, at most 1024; docs/trace-server.md).
//
// Threading: any thread; the counters are atomic.
#pragma once

#include <cstddef>

namespace VnSvc::MemoryBudget {

enum class Part { File, Stdout, View, Viewers, Forward, Count };

// The part of a sink called name ("file", "stdout", "view"; any other: Forward).
Part partOf(const char* sinkName);

// The whole budget in bytes.
void setLimit(size_t bytes);
size_t limit();
// The share of a part in bytes.
size_t share(Part part);
// Takes bytes for the part: false (nothing taken) when the part's share would be
// exceeded.
bool take(Part part, size_t bytes);
// Whether take would succeed now.
bool room(Part part, size_t bytes);
// Bytes the part may still take.
size_t available(Part part);
// Takes bytes whatever the share says (a queue's only batch, a marker: small).
void force(Part part, size_t bytes);
// Gives back bytes taken before.
void give(Part part, size_t bytes);
// Bytes taken now by all parts, and the most ever taken at once.
size_t used();
size_t peak();

} // namespace VnSvc::MemoryBudget
