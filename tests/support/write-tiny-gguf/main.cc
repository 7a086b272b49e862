// Writes the tiny test model to a file, for tests outside C++ (the end-to-end
// suites put it into a test profile's models folder).
//
//   write-tiny-gguf <path> [--looping]
//
// Without --looping the model always answers "Hello from a tiny test model.";
// with it the reply repeats until the token limit. Exit status 0 when written,
// 1 on a write failure, 2 on a bad command line.
#include <cstdio>
#include <exception>
#include <string_view>

#include "support/tiny_gguf.h"

int main(int argc, char** argv) {
  using zedevared_uzo::testing::TinyModelKind;
  const bool looping = argc == 3 && std::string_view(argv[2]) == "--looping";
  if (argc < 2 || argc > 3 || (argc == 3 && !looping)) {
    std::fprintf(stderr, "usage: write-tiny-gguf <path> [--looping]\n");
    return 2;
  }
  try {
    zedevared_uzo::testing::write_tiny_gguf(argv[1], looping ? TinyModelKind::kLoop : TinyModelKind::kReply);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "write-tiny-gguf: %s\n", e.what());
    return 1;
  }
  return 0;
}
