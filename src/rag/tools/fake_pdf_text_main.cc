// A stand-in for the PDF text helper in tests. It reads its input file and
// acts on its first word: "crash" dies by a signal, "hang" sleeps, "spin"
// burns processor time, "flood" writes page
// text without end, "format" reports a formatting error, "exit" ends with
// status 1 after one page, "pages" prints the lines that follow as pages,
// "gate <path>" waits until that file exists and then acts as "pages".
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "rag/pdf/protocol.h"

namespace proto = zedevared_uzo::rag::pdf_protocol;

namespace {

void frame(char kind, const std::string& body, char error_kind = 0) {
  const std::string header = proto::frame_header(kind, body.size(), error_kind);
  std::fwrite(header.data(), 1, header.size(), stdout);
  std::fwrite(body.data(), 1, body.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream in(argv[1]);
  std::string mode;
  in >> mode;
  if (mode == "crash") std::raise(SIGSEGV);
  if (mode == "hang") {
    for (;;) ::pause();
  }
  if (mode == "spin") {
    volatile unsigned long spins = 0;
    for (;;) spins = spins + 1;
  }
  if (mode == "flood") {
    const std::string page(1 << 20, 'x');
    for (;;) frame(proto::kPage, page);
  }
  if (mode == "format") frame(proto::kError, "bad glyph table", proto::kFormatError);
  if (mode == "exit") {
    frame(proto::kPage, "one page");
    std::fflush(stdout);
    return 1;
  }
  if (mode == "gate") {
    std::string gate;
    in >> gate;
    while (::access(gate.c_str(), F_OK) != 0) ::usleep(10'000);
    mode = "pages";
  }
  if (mode == "pages") {
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) frame(proto::kPage, line);
    frame(proto::kDone, "");
  }
  std::fflush(stdout);
  return 0;
}
