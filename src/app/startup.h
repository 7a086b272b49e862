#pragma once

#include <expected>
#include <string>

#include <vector>

#include <functional>

#include "app/dispatcher.h"
#include "app/state.h"
#include "profile/profile.h"
#include "shell/shell.h"

namespace zedevared_uzo::app {

// The program: builds the shell context on a start-up thread with an 8 MiB
// stack, resolves and prepares the profile, installs logging and runs the
// shell. Returns the process's exit status: 1 for a profile failure, 101 for
// a failure to build the context or the shell.
int run_app(std::vector<CommandSpec> table, std::function<void(state::AppState&)> after_setup = {});

// Removes what an interrupted backup, restore or update download left in
// `caches` and in the profile directory, the copies of an interrupted model
// import ("*.gguf.import-*") in the writable model directory, and
// (production profile) our staging folders in the system's temporary
// folder; plaintext files are zeroed before removal. Symbolic links are never
// followed; an entry that cannot be read is skipped; every failure is ignored.
void startup_cleanup(const profile::ProfilePaths& paths);

// Development and test profiles: creates the profile's directories (refusing
// symbolic links), checks or writes profile.json, and points the shell's
// directories at the profile.
std::expected<void, std::string> prepare_profile(const profile::ProfilePaths& paths,
                                                 shell::DirectoryOverrides& overrides);

// The resolved profile, set once by run_app before the shell is built.
const profile::ProfilePaths* resolved_profile();
// Stores the profile unless one is stored already; returns whether it stored.
bool publish_profile(profile::ProfilePaths paths);

}  // namespace zedevared_uzo::app
