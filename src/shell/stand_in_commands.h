#pragma once

#include "shell/shell.h"

namespace zedevared_uzo::shell {

// Commands the shell answers itself until the application core's dispatcher
// takes over, kept apart so they can be dropped as a whole.
//
// - `get_settings`: the nine built-in defaults (language "ar", theme
//   "system", activeModel "", embeddingModel "", contextSize "4096", threads
//   "0", catalogUrl "", onboarded "false", ragTopK "4").
// - With `test_profile` only, the shell's own test commands, which are not
//   part of the program's command table:
//     `__test_echo`        answers its arguments;
//     `__test_fail_coded`  fails with the record of a coded error
//                          ("test_failure", "a coded failure");
//     `__test_stream`      spawned: sends `count` (default 1000) events
//                          {"type":"content","index":i,"text":<Arabic text
//                          with quotes, a backslash and U+2028>} on `onEvent`,
//                          then answers the count.
// Every other name answers false (not found).
CommandHandler stand_in_commands(bool test_profile);

}  // namespace zedevared_uzo::shell
