#include "shell/ipc.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/stand_in_commands.h"

namespace zedevared_uzo::shell {
namespace {

// Records what a call hands to the page, in order.
class RecordingLink final : public PageLink {
 public:
  // One flat shape for the three link calls. An answer stores 0 as its channel, and an end stores
  // an empty text.
  struct Op {
    std::string kind;  // "deliver", "end", "answer"
    uint64_t generation = 0;
    uint64_t channel = 0;
    uint64_t number = 0;  // index, count or call id
    std::string text;
  };
  void deliver(uint64_t generation, uint64_t channel, uint64_t index, std::string json_text) override {
    push({"deliver", generation, channel, index, std::move(json_text)});
  }
  void end_channel(uint64_t generation, uint64_t channel, uint64_t count) override {
    push({"end", generation, channel, count, ""});
  }
  void answer(uint64_t generation, uint64_t call, std::string envelope) override {
    push({"answer", generation, 0, call, std::move(envelope)});
  }
  // Returns a copy made under the lock, so a test can index it without holding the mutex.
  std::vector<Op> ops() {
    std::lock_guard lock(mutex_);
    return ops_;
  }

 private:
  void push(Op op) {
    std::lock_guard lock(mutex_);
    ops_.push_back(std::move(op));
  }
  std::mutex mutex_;
  std::vector<Op> ops_;
};

TEST(IpcTest, ChannelsAreEndedAfterTheirEventsAndBeforeTheAnswer) {
  auto link = std::make_shared<RecordingLink>();
  // The test never asks for "other", so channel 9 is known to the reply only through the
  // constructor's scan of the arguments.
  IpcCall call("send_message", Json::parse(R"({"onEvent":{"__channel__":4},"other":{"__channel__":9}})"), link, 17, 2);
  auto channel = call.channel("onEvent");
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->id(), 4u);
  channel->send(Json{{"type", "status"}});
  call.channel("onEvent")->send(Json{{"type", "done"}});  // the same channel, one counter
  call.reply().ok(nullptr);

  auto ops = link->ops();
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[0].kind, "deliver");
  EXPECT_EQ(ops[0].number, 0u);
  EXPECT_EQ(ops[0].generation, 2u);
  EXPECT_EQ(ops[0].text, R"({"type":"status"})");
  EXPECT_EQ(ops[1].number, 1u);
  EXPECT_EQ(ops[2].kind, "end");
  // ReplyState keeps its channels in a map sorted by id, so 4 ends before 9.
  EXPECT_EQ(ops[2].channel, 4u);
  EXPECT_EQ(ops[2].number, 2u);
  // The channel no command took is ended too, after no event, so the page
  // frees it.
  EXPECT_EQ(ops[3].kind, "end");
  EXPECT_EQ(ops[3].channel, 9u);
  EXPECT_EQ(ops[3].number, 0u);
  EXPECT_EQ(ops[4].kind, "answer");
  EXPECT_EQ(ops[4].number, 17u);
  EXPECT_EQ(ops[4].generation, 2u);  // a reloaded page drops it
  EXPECT_EQ(ops[4].text, R"({"ok":true,"value":null})");
}

TEST(IpcTest, EventsFromManyThreadsAreNumberedOnceEach) {
  auto link = std::make_shared<RecordingLink>();
  IpcCall call("stream", Json::parse(R"({"onEvent":{"__channel__":1}})"), link, 1, 0);
  const Channel channel = *call.channel("onEvent");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own Channel copy, but the copies point to one ChannelState: 4
    // threads with 250 sends each must use the indexes 0 to 999 once.
    threads.emplace_back([channel] {
      for (int i = 0; i < 250; ++i) channel.send(i);
    });
  }
  // Joined before the answer, because the end count is read while settling and has to include all
  // 1000 sends.
  for (auto& t : threads) t.join();
  call.reply().ok(1000);
  auto ops = link->ops();
  // 1000 events, one end and one answer.
  ASSERT_EQ(ops.size(), 1002u);
  for (uint64_t i = 0; i < 1000; ++i) EXPECT_EQ(ops[i].number, i);  // queued in index order
  EXPECT_EQ(ops[1000].kind, "end");
  EXPECT_EQ(ops[1000].number, 1000u);
  EXPECT_EQ(ops[1001].kind, "answer");
}

TEST(IpcTest, TheFirstAnswerWins) {
  auto link = std::make_shared<RecordingLink>();
  {
    // The inner scope destroys the call before the record is read, which also shows that the
    // destructor adds no refusal to an answered call.
    IpcCall call("x", Json::object(), link, 5, 0);
    call.reply().error(Json{{"code", "busy"}, {"message", "busy: twice"}});
    call.reply().ok(1);
    call.reply().refuse("late");
    EXPECT_TRUE(call.reply().answered());
  }
  auto ops = link->ops();
  // The later ok and refuse return before they reach the link, and without channels there is no
  // end to record.
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].text, R"({"ok":false,"error":{"code":"busy","message":"busy: twice"}})");
}

TEST(IpcTest, ACallDroppedWithoutAnAnswerIsRefused) {
  auto link = std::make_shared<RecordingLink>();
  {
    IpcCall call("get_catalog", Json::object(), link, 8, 0);
    // The move hands over the shared state and leaves the first object without any, so the refusal
    // is sent once, when the scope closes.
    IpcCall moved = std::move(call);  // a spawned command takes the call
  }
  auto ops = link->ops();
  ASSERT_EQ(ops.size(), 1u);
  // The name survives the move because ReplyState holds its own copy of the command.
  EXPECT_EQ(ops[0].text, R"({"ok":false,"error":"Command get_catalog ended without an answer"})");
}

TEST(IpcTest, OnlyChannelReferencesAreChannels) {
  auto link = std::make_shared<RecordingLink>();
  // Only "a" has an unsigned integer under the marker. The others cover a negative, a string, a
  // bare number, null and a fraction.
  IpcCall call("x", Json::parse(R"({"a":{"__channel__":3},"b":{"__channel__":-1},"c":{"__channel__":"3"},"d":3,"e":null,
                               "f":{"__channel__":1.5}})"),
               link, 1, 0);
  EXPECT_TRUE(call.channel("a"));
  for (const char* key : {"b", "c", "d", "e", "f", "missing"}) EXPECT_FALSE(call.channel(key)) << key;
  // With array arguments the constructor skips its scan, and channel() returns none before it
  // looks for a member.
  IpcCall not_object("x", Json::array({1}), link, 2, 0);
  EXPECT_FALSE(not_object.channel("a"));
  call.reply().ok(nullptr);
  not_object.reply().ok(nullptr);
}

TEST(TestCommandsTest, EchoAndCodedFailure) {
  auto link = std::make_shared<RecordingLink>();
  auto test = test_commands();
  {
    IpcCall echo_test("__test_echo", Json{{"a", 1}}, link, 1, 0);
    EXPECT_TRUE(test(echo_test));
    IpcCall coded("__test_fail_coded", Json::object(), link, 2, 0);
    EXPECT_TRUE(test(coded));
    IpcCall other("get_settings", Json::object(), link, 3, 0);
    EXPECT_FALSE(test(other));
    // A false return leaves the call open for its caller to answer; this refusal is the third
    // record counted below.
    other.reply().refuse("not found");
  }
  auto ops = link->ops();
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].text, R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(ops[1].text, R"({"ok":false,"error":{"code":"test_failure","message":"test_failure: a coded failure"}})");
}

}  // namespace
}  // namespace zedevared_uzo::shell
