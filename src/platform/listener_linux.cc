/*
 * Works out who listens on a TCP port by matching two views of /proc on the socket inode. The
 * kernel's socket tables give the inodes listening on the port, and the links in a process's fd
 * folder give the inodes it holds. One shared inode is enough for process_listens_on, while
 * port_holder wants every listener held. Nothing is cached, so an answer describes the moment of
 * the call.
 */
#include "platform/listener.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zedevared_uzo::platform {

namespace {

constexpr std::string_view kListenState = "0A";

// Runs of spaces count as one separator, since the columns are padded. The views point into the
// line, which must outlive them.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The port of a local address "0100007F:1F90" (hexadecimal after the colon).
bool port_matches(std::string_view address, uint16_t port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  unsigned value = 0;
  const auto digits = address.substr(colon + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  // The whole text after the colon must be hexadecimal: 1F90 gives 8080, while an empty or partly
  // numeric port never matches.
  return ec == std::errc() && end == digits.data() + digits.size() && value == port;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::set<uint64_t> listening_inodes(std::string_view table, uint16_t port) {
  std::set<uint64_t> inodes;
  bool header = true;
  while (!table.empty()) {
    const size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    if (std::exchange(header, false)) continue;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    const auto fields = fields_of(line);
    // The count is tested first because it guards the indexes. tx:rx and tr:when are one field
    // each, which puts the inode at index 9.
    if (fields.size() < 10 || fields[3] != kListenState || !port_matches(fields[1], port)) continue;
    uint64_t inode = 0;
    const auto [ptr, ec] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
    if (ec == std::errc() && inode != 0) inodes.insert(inode);
  }
  return inodes;
}

namespace {

// The listeners of a port in both tables.
std::set<uint64_t> port_listeners(uint16_t port) {
  std::set<uint64_t> inodes = listening_inodes(read_text("/proc/net/tcp"), port);
  inodes.merge(listening_inodes(read_text("/proc/net/tcp6"), port));
  return inodes;
}

// The socket inodes among the open descriptors of a process ("socket:[N]"
// links in /proc/<pid>/fd). Empty when they cannot be read.
std::set<uint64_t> socket_inodes_of(int pid) {
  std::set<uint64_t> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return inodes;
  while (dirent* entry = ::readdir(dir)) {
    char target[64];
    const std::string link = fd_dir + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // The entries . and .. are not links, so readlink fails on them and they are passed over, as
    // is a descriptor closed meanwhile.
    if (n <= 0) continue;
    const std::string_view text(target, static_cast<size_t>(n));
    if (!text.starts_with("socket:[") || !text.ends_with("]")) continue;
    uint64_t inode = 0;
    // For socket:[12345], 14 characters, this takes 5 from position 8. The prefix ends in [ and
    // the text in ], so there are at least 9 characters and the subtraction cannot wrap.
    const auto digits = text.substr(8, text.size() - 9);
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (ec == std::errc()) inodes.insert(inode);
  }
  ::closedir(dir);
  return inodes;
}

}  // namespace

bool process_listens_on(int pid, uint16_t port) {
  const std::set<uint64_t> listeners = port_listeners(port);
  if (listeners.empty()) return false;
  for (const uint64_t inode : socket_inodes_of(pid)) {
    if (listeners.contains(inode)) return true;
  }
  return false;
}

PortHolder port_holder(int pid, uint16_t port) {
  const std::set<uint64_t> listeners = port_listeners(port);
  if (listeners.empty()) return PortHolder::kNone;
  const std::set<uint64_t> own = socket_inodes_of(pid);
  // With listeners 111 and 444 and only 111 held, 444 decides for kOther, although
  // process_listens_on would return true.
  for (const uint64_t inode : listeners) {
    if (!own.contains(inode)) return PortHolder::kOther;
  }
  return PortHolder::kProcess;
}

}  // namespace zedevared_uzo::platform
