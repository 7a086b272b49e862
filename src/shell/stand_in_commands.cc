/*
 * Answers the shell's test commands. test_commands() wraps test_command as a CommandHandler: the
 * simple commands reply inline, while the stream moves its call to a detached thread, which sends
 * the events and then the answer.
 */
#include "shell/stand_in_commands.h"

#include "core/error_codes.h"

#include <fmt/format.h>

#include <thread>

namespace zedevared_uzo::shell {

namespace {

bool test_command(IpcCall& call) {
  const std::string& name = call.command();
  if (name == "__test_echo") {
    call.reply().ok(call.args());
    return true;
  }
  if (name == "__test_fail_coded") {
    call.reply().error(serialize_app_error(coded_error(codes::kTestFailure, "a coded failure")));
    return true;
  }
  if (name == "__test_stream") {
    auto fields = FieldReader::of(call.args(), "struct TestStreamArgs");
    // An error in reading the arguments is carried into `count`, so the one check below covers
    // both.
    auto count = fields ? fields->u32_or("count", 1000) : Result<uint32_t>(std::unexpected(fields.error()));
    auto channel = call.channel("onEvent");
    if (!count || !channel) {
      call.reply().refuse(fmt::format("invalid args `onEvent` for command `{}`", name));
      return true;
    }
    // Spawned, as streaming commands are: the call moves to a thread of its own.
    std::thread([call = std::move(call), channel = *channel, total = *count] {
      // Indexes run from 0 to total - 1; a count of 0 sends no events and still answers 0.
      for (uint32_t i = 0; i < total; ++i) {
        Json event = Json::object();
        event["type"] = "content";
        event["index"] = i;
        event["text"] = fmt::format("مرحبا \"{}\" \\ سطر\u2028فاصل", i);
        channel.send(event);
      }
      // The answer must follow the loop, so that the events reach the page before its promise
      // settles.
      call.reply().ok(total);
    }).detach();
    return true;
  }
  // The call is left unanswered and unmoved here, as the shell still has to reply to it.
  return false;
}

}  // namespace

CommandHandler test_commands() {
  return [](IpcCall& call) { return test_command(call); };
}

}  // namespace zedevared_uzo::shell
