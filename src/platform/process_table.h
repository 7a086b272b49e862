#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zedevared_uzo::platform {

// One process as /proc lists it.
struct ProcessEntry {
  int pid = 0;
  int parent_pid = 0;
  std::string name;                   // the "Name:" line (the kernel cuts it to 15 bytes)
  std::optional<uint64_t> rss_bytes;  // VmRSS; none for kernel threads and zombies
};

// Reads the text of /proc/<pid>/status; none without a "Name:" and "PPid:"
// line.
std::optional<ProcessEntry> parse_proc_status(int pid, std::string_view text);

// Every process that could be read at this moment (processes may end while
// the table is read; those are left out).
std::vector<ProcessEntry> read_process_table();

// The ids of the processes below `root` in the table (children, their
// children and so on), `root` excluded.
std::vector<int> descendants_of(const std::vector<ProcessEntry>& table, int root);

}  // namespace zedevared_uzo::platform
