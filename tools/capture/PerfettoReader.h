// Reads a Perfetto trace (the protobuf format a device's perfetto command records) as a capture:
// the android_log packets' events become the same lines of the controller that a text capture
// gives, for the same recogniser, reconstruction, check and writers.
//
// What a real trace holds is read as it comes: several packet sequences, deflated batches
// (compressed_packets), events out of time order across sequences (put back in order within a
// bounded window), unknown fields and packet kinds (skipped and counted). A trace cut inside a
// packet is read up to the cut and reported, as a cut gzip is. A line of a trace is named by its
// packet: LibraryLine::number is the packet's position, from 1, counting the packets of a
// compressed batch in its place (as a reader that inflates the batches sees them), so that
// `protoc --decode` finds it in a trace without batches, as a device records it by default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "CaptureReader.h"

namespace vel::logcat {

// Packets larger than this are refused rather than held: no data source writes one near it.
constexpr uint64_t kMaxPacketBytes = 64 * 1024 * 1024;
// A deflated batch may not inflate past this (Perfetto keeps each batch under 512 KiB).
constexpr uint64_t kMaxInflatedBatchBytes = 64 * 1024 * 1024;
// How many lines of the controller are held to be put back in time order, and for how long at
// most after the latest line's time: a line that comes later than that, from a sequence that held
// it back, is handed on out of order and counted (TraceCounts::reordered).
constexpr size_t kReorderWindow = 1 << 16;
constexpr uint64_t kReorderWindowNs = uint64_t{60} * 1000 * 1000 * 1000;

// True when head (the first bytes of a capture, at least one block where the file has it) starts
// as a Perfetto trace does: a Trace.packet field whose first packet parses as a TracePacket.
bool LooksLikePerfettoTrace(std::string_view head);

// How many first bytes LooksLikePerfettoTrace needs to tell: as many as head already has when
// they cannot start a trace (a text), more while they still may.
size_t PerfettoHeadWanted(std::string_view head);

// Reads the trace from source to its end and hands each line of the controller to the consumer in
// time order. Unreadable when the trace is corrupt or cut; error says where (by packet).
ReadResult ReadPerfettoTrace(ByteSource& source, LibraryLineConsumer& consumer, CaptureCounts& counts,
                             TraceCounts& trace, std::string& error);

}  // namespace vel::logcat
