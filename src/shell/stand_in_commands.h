#pragma once

#include "shell/shell.h"

namespace zedevared_uzo::shell {

// The shell's own test commands, answered in the test profile only and not
// part of the program's command table:
//   `__test_echo`        answers its arguments;
//   `__test_fail_coded`  fails with the record of a coded error
//                        ("test_failure", "a coded failure");
//   `__test_stream`      spawned: sends `count` (default 1000) events
//                        {"type":"content","index":i,"text":<Arabic text
//                        with quotes, a backslash and U+2028>} on `onEvent`,
//                        then answers the count.
// Every other name answers false (not found).
CommandHandler test_commands();

}  // namespace zedevared_uzo::shell
