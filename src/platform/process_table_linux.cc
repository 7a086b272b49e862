/*
 * Takes a snapshot of the processes under /proc and finds the descendants of one of them.
 * read_process_table passes each status text to parse_proc_status, which picks its lines with
 * field_value; descendants_of then works on the finished table alone, so it can also run on a
 * made-up one.
 */
#include "platform/process_table.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace zedevared_uzo::platform {

namespace {

// The ':' must follow the name directly, so a longer field name with the same beginning does not
// match. The result points into `text` and is empty when the field is missing.
std::string_view field_value(std::string_view text, std::string_view name) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      return value;
    }
    // For a last line without a newline this steps past the end and stops the loop.
    at = end + 1;
  }
  return {};
}

}  // namespace

std::optional<ProcessEntry> parse_proc_status(int pid, std::string_view text) {
  if (text.find("Name:") == std::string_view::npos) return std::nullopt;
  const std::string_view ppid = field_value(text, "PPid");
  ProcessEntry entry;
  entry.pid = pid;
  entry.name = std::string(field_value(text, "Name"));
  // A missing "PPid:" line gives an empty range, which from_chars reports as an error.
  if (std::from_chars(ppid.data(), ppid.data() + ppid.size(), entry.parent_pid).ec != std::errc()) {
    return std::nullopt;
  }
  const std::string_view rss = field_value(text, "VmRSS");
  uint64_t kib = 0;
  // from_chars stops at the blank before "kB": "2048 kB" gives 2048, stored as 2097152 bytes.
  if (!rss.empty() && std::from_chars(rss.data(), rss.data() + rss.size(), kib).ec == std::errc()) {
    entry.rss_bytes = kib * 1024;
  }
  return entry;
}

std::vector<ProcessEntry> read_process_table() {
  std::vector<ProcessEntry> table;
  std::error_code ec;
  // An error while listing ends the loop, and the entries read so far are returned.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int pid = 0;
    // Skips what does not start with a number, such as "self" or "meminfo".
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 0) continue;
    std::ifstream in(it->path() / "status");
    // The process may have ended since the folder was listed.
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    if (auto entry = parse_proc_status(pid, text.str())) table.push_back(std::move(*entry));
  }
  return table;
}

// Indexes the table by parent, then walks down from `root` with a stack. With 2 and 4 under 1 and
// 3 under 2, root 1 gives 2, 3 and 4, in no promised order.
std::vector<int> descendants_of(const std::vector<ProcessEntry>& table, int root) {
  std::unordered_multimap<int, int> children;
  for (const auto& e : table) {
    if (e.pid != e.parent_pid) children.emplace(e.parent_pid, e.pid);
  }
  // A table read while processes come and go may hold a reused id; the
  // visited set keeps a cycle from looping.
  std::unordered_set<int> seen{root};
  std::vector<int> out;
  std::vector<int> pending{root};
  while (!pending.empty()) {
    const int parent = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      // `root` is in the set from the start, so a cycle back to it never adds it to the result.
      if (!seen.insert(it->second).second) continue;
      out.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return out;
}

}  // namespace zedevared_uzo::platform
