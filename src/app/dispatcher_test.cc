/*
 * Runs a real Dispatcher over small command tables and checks what comes back through the reply:
 * the exact refusal texts, the order of events and answer, and which commands wait for which.
 * call() builds a request whose reply and channel stay in a Call, so a test can watch them after
 * invoke has returned. Answers arrive from other threads, so tests block in TestReply::wait()
 * before comparing, and use answered() only for what must not have happened yet. Commands wait for
 * a state, so tests place a dummy one first, except the two that check what happens without it.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/test_reply.h"

namespace zedevared_uzo::app {
namespace {

using namespace std::chrono_literals;

// The bodies work on Invocation directly instead of through command(), so each one checks the
// state and reads its arguments itself, or does neither.
std::vector<CommandSpec> table() {
  return {
      {"echo_string", RunMode::kAtOnce,
       [](const Invocation& inv) -> CommandOutcome {
         // RZ_ARG returns the refusal from the lambda, so a missing state is reported before any
         // argument is read, as in with_state.
         auto st = RZ_ARG(inv.require_state());
         (void)st;
         std::string s = RZ_ARG(inv.args.string("conversationId"));
         std::optional<std::string> o = RZ_ARG(inv.args.optional_string("assistantId"));
         // An absent optional becomes null: conversationId "c1" alone gives ["c1",null].
         return Json::array({s, or_null(o)});
       }},
      {"fails", RunMode::kAtOnce,
       [](const Invocation&) -> CommandOutcome { return coded_error("busy", "x"); }},
      {"bad_text", RunMode::kAtOnce,
       [](const Invocation&) -> CommandOutcome { return Json(std::string("\xff not UTF-8")); }},
      {"bad_text_task", RunMode::kTask,
       [](const Invocation&) -> CommandOutcome { return Json(std::string("\xfe not UTF-8")); }},
      {"slow_task", RunMode::kTask,
       [](const Invocation& inv) -> CommandOutcome {
         auto channel = RZ_ARG(inv.args.channel("onEvent"));
         // All three events are sent before the body returns, so they are recorded before the
         // answer.
         for (int i = 0; i < 3; ++i) channel->send(Json{{"type", "tick"}, {"n", i}});
         // Keeps the command unfinished long enough for the test to see that invoke did not wait
         // for it.
         std::this_thread::sleep_for(50ms);
         return Json(nullptr);
       }},
  };
}

// What a test keeps of one request. Shared ownership lets the reply and the channel outlive the
// dispatcher.
struct Call {
  std::shared_ptr<TestReply> reply = std::make_shared<TestReply>();
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  bool found = false;
};

Call call(Dispatcher& d, std::string name, Json args) {
  Call c;
  // The lambda holds its own copies of the channel and the arguments, because a worker may call it
  // after call() has returned. It hands out the channel only for an object with a "__channel__"
  // member.
  IpcRequest request{std::move(name), args,
                     [ch = c.channel, args](std::string_view key) -> std::shared_ptr<Channel> {
                       const auto it = args.find(key);
                       return it != args.end() && it->is_object() && it->contains("__channel__") ? ch : nullptr;
                     },
                     c.reply};
  c.found = d.invoke(std::move(request));
  return c;
}

// A non-null pointer that must not be dereferenced. It only passes the check for a placed state;
// no body in these tests reads through it.
state::AppState* fake_state() { return reinterpret_cast<state::AppState*>(0x1); }

TEST(DispatcherTest, DecodesArgumentsWithExactTexts) {
  Dispatcher d(table());
  d.set_state(fake_state());
  struct Case {
    const char* name;
    Json args;
    Answered::Kind kind;
    std::string value;
  };
  // A refusal is a plain string, so its dump() carries quotes, while results and error records
  // dump as JSON. The unknown member "extra" is ignored, and "Echo_string" is refused because
  // names are matched by case.
  const Case cases[] = {
      {"echo_string", {{"conversationId", "c1"}, {"extra", 1}}, Answered::Kind::kOk, R"(["c1",null])"},
      {"echo_string", {{"conversationId", "c1"}, {"assistantId", "a"}}, Answered::Kind::kOk, R"(["c1","a"])"},
      {"echo_string", Json::object(), Answered::Kind::kRefused,
       R"("invalid args `conversationId` for command `echo_string`: command echo_string missing required key conversationId")"},
      {"echo_string",
       {{"conversationId", nullptr}},
       Answered::Kind::kRefused,
       R"("invalid args `conversationId` for command `echo_string`: invalid type: null, expected a string")"},
      {"echo_string",
       {{"conversationId", 5}},
       Answered::Kind::kRefused,
       R"("invalid args `conversationId` for command `echo_string`: invalid type: integer `5`, expected a string")"},
      {"echo_string",
       {{"conversationId", "c"}, {"assistantId", true}},
       Answered::Kind::kRefused,
       R"("invalid args `assistantId` for command `echo_string`: invalid type: boolean `true`, expected a string")"},
      {"fails", Json::object(), Answered::Kind::kError, R"({"code":"busy","message":"busy: x"})"},
      {"Echo_string", Json::object(), Answered::Kind::kRefused, R"("Command Echo_string not found")"},
  };
  for (const auto& c : cases) {
    Call k = call(d, c.name, c.args);
    const Answered a = k.reply->wait();
    EXPECT_EQ(a.kind, c.kind) << c.name << " " << c.args.dump();
    EXPECT_EQ(a.value.dump(), c.value) << c.name << " " << c.args.dump();
  }
}

TEST(DispatcherTest, TasksAnswerAfterInvokeReturnsWithEventsFirst) {
  Dispatcher d(table());
  d.set_state(fake_state());
  Call k = call(d, "slow_task", {{"onEvent", {{"__channel__", 1}}}});
  EXPECT_TRUE(k.found);
  EXPECT_FALSE(k.reply->answered());
  EXPECT_EQ(k.reply->wait().kind, Answered::Kind::kOk);
  // wait() has returned, so the body is over and no further event can arrive while the list is
  // read.
  EXPECT_EQ(k.channel->events().size(), 3u);

  // A string is no channel reference, so channel_for gives null and the refusal quotes the value
  // it found.
  Call bad = call(d, "slow_task", {{"onEvent", "nope"}});
  EXPECT_EQ(bad.reply->wait().value,
            "invalid args `onEvent` for command `slow_task`: invalid type: string \"nope\", expected a string "
            "containing a channel reference");
}

TEST(DispatcherTest, RequestsWaitForTheState) {
  Dispatcher d(table());
  Call k = call(d, "echo_string", {{"conversationId", "early"}});
  // Leaves a worker time to answer too early, if it ran commands without a state.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(k.reply->answered());
  d.set_state(fake_state());
  EXPECT_EQ(k.reply->wait().value.dump(), R"(["early",null])");
}

TEST(DispatcherTest, WithoutStateAtShutdownAnswersTheStateText) {
  Call k;
  {
    // The inner scope destroys the dispatcher while the request still waits for a state. The reply
    // lives on in k, so the refusal can be read afterwards.
    Dispatcher d(table());
    k = call(d, "echo_string", {{"conversationId", "x"}});
  }
  EXPECT_EQ(k.reply->wait().value,
            "state not managed for field `state` on command `echo_string`. You must call `place_state()` before "
            "using this command");
}

// Encodes the answer as the shell does, so a value that cannot be written
// throws inside ok().
class EncodingReply final : public Reply {
 public:
  explicit EncodingReply(std::shared_ptr<TestReply> inner) : inner_(std::move(inner)) {}
  // dump() throws on a string that is not UTF-8, before the inner reply is touched, so the
  // dispatcher can still answer through error().
  void ok(Json value) override { inner_->ok(Json::parse(value.dump())); }
  void error(Json record) override { inner_->error(Json::parse(record.dump())); }
  void refuse(std::string text) override { inner_->refuse(std::move(text)); }

 private:
  std::shared_ptr<TestReply> inner_;
};

TEST(DispatcherTest, AnAnswerThatThrowsIsAnsweredWithAnError) {
  Dispatcher d(table());
  d.set_state(fake_state());
  // The same failure on the serial worker and on a task's own thread.
  for (const char* name : {"bad_text", "bad_text_task"}) {
    auto reply = std::make_shared<TestReply>();
    // channel_for stays empty because neither body asks for a channel.
    EXPECT_TRUE(d.invoke(IpcRequest{name, Json::object(), {}, std::make_shared<EncodingReply>(reply)}));
    const Answered a = reply->wait();
    EXPECT_EQ(a.kind, Answered::Kind::kError) << name;
    EXPECT_EQ(a.value["code"], "error") << name;
    // The rest of the wording belongs to the JSON library, so only this part is looked for.
    EXPECT_NE(a.value["message"].get<std::string>().find("UTF-8"), std::string::npos) << a.value.dump();
  }
  d.drain();
}

TEST(DispatcherTest, ATaskWithoutAThreadIsAnsweredAndDrainReturns) {
  // Declared before the dispatcher, so the counter outlives the thread starter that refers to it.
  int attempts = 0;
  Dispatcher d(table(), [&attempts](std::function<void()>) {
    ++attempts;
    return false;
  });
  d.set_state(fake_state());
  Call k = call(d, "slow_task", {{"onEvent", {{"__channel__", 1}}}});
  // The return value of invoke only says that the name is known; the failed start is reported
  // through the reply.
  EXPECT_TRUE(k.found);
  const Answered a = k.reply->wait();
  EXPECT_EQ(a.kind, Answered::Kind::kError);
  EXPECT_EQ(a.value.dump(),
            R"({"code":"error","message":"command slow_task could not start: no thread could be made"})");
  EXPECT_TRUE(k.channel->events().empty());
  EXPECT_EQ(attempts, 1);
  d.drain();  // nothing is left counted as running
  // Commands that run at once do not need a thread of their own.
  EXPECT_EQ(call(d, "echo_string", {{"conversationId", "c"}}).reply->wait().kind, Answered::Kind::kOk);
}

// Each serial worker keeps its own order, and none waits for another: a stop
// answers while a long privacy command and an at-once command both block,
// and an at-once command answers while the long one blocks.
TEST(DispatcherTest, StopsAndLongCommandsHaveWorkersOfTheirOwn) {
  std::promise<void> release_long;
  std::promise<void> release_at_once;
  // A command body must be copyable to fit in std::function, and a plain std::future is not. A
  // shared_future can be captured by value.
  std::shared_future<void> long_gate = release_long.get_future().share();
  std::shared_future<void> at_once_gate = release_at_once.get_future().share();
  const auto waits_for = [](std::shared_future<void> gate, RunMode mode, const char* name) {
    return CommandSpec{name, mode, [gate](const Invocation&) -> CommandOutcome {
                         gate.wait();
                         return Json(true);
                       }};
  };
  const auto answers = [](RunMode mode, const char* name) {
    return CommandSpec{name, mode, [](const Invocation&) -> CommandOutcome { return Json(true); }};
  };
  Dispatcher d({waits_for(long_gate, RunMode::kLong, "backup"), waits_for(at_once_gate, RunMode::kAtOnce, "blocked"),
                answers(RunMode::kAtOnce, "list"), answers(RunMode::kStop, "stop")});
  d.set_state(fake_state());
  Call backup = call(d, "backup", Json::object());
  Call list = call(d, "list", Json::object());
  // Must be answered before "blocked" is queued; after that, "list" would wait behind it and prove
  // nothing about "backup".
  EXPECT_EQ(list.reply->wait().value, true);
  Call blocked = call(d, "blocked", Json::object());
  Call stop = call(d, "stop", Json::object());
  EXPECT_EQ(stop.reply->wait().value, true);
  Call queued = call(d, "list", Json::object());  // behind "blocked" on the same worker
  // Time for the at-once worker to overtake "blocked", if it could, before the two checks below.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(queued.reply->answered());
  EXPECT_FALSE(backup.reply->answered());
  // Opening one gate at a time shows the workers apart: "queued" answers now, while "backup" is
  // still held.
  release_at_once.set_value();
  EXPECT_EQ(queued.reply->wait().value, true);
  EXPECT_FALSE(backup.reply->answered());
  release_long.set_value();
  EXPECT_EQ(backup.reply->wait().value, true);
  d.drain();
}

}  // namespace
}  // namespace zedevared_uzo::app
