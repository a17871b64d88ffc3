#include "app/commands/answer_once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/captured_stdout_testing.h"

namespace tovara {
namespace {

TEST(AnswerOnce, EachCallIsAnsweredExactlyOnce) {
  test::CapturedStdout out;
  // A second answer is dropped.
  std::vector<std::string> got;
  {
    ReplyFn reply = answer_once("sync_status", [&](CommandReply r) { got.push_back(r.ok() ? *r : r.error().text()); });
    reply(std::string("{\"state\":\"ocioso\"}"));
    reply(Error("tarde demais"));
  }
  EXPECT_EQ(got, std::vector<std::string>{"{\"state\":\"ocioso\"}"});

  // A command that drops every copy of its reply still answers the page.
  got.clear();
  {
    ReplyFn reply = answer_once("pick_folder", [&](CommandReply r) { got.push_back(r.ok() ? *r : r.error().text()); });
    ReplyFn copy = reply;
  }
  EXPECT_EQ(got, std::vector<std::string>{"comando terminou sem resposta"});

  // Both are logged with the command's name.
  std::string log = out.text();
  EXPECT_NE(log.find("resposta a mais descartada"), std::string::npos) << log;
  EXPECT_NE(log.find("sync_status"), std::string::npos) << log;
  EXPECT_NE(log.find("comando terminou sem resposta"), std::string::npos) << log;
  EXPECT_NE(log.find("pick_folder"), std::string::npos) << log;

  // Answers racing from several threads: one gets through.
  std::atomic<int> delivered{0};
  {
    ReplyFn reply = answer_once("space_preview", [&](CommandReply) { ++delivered; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([reply] { reply(std::string("null")); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(delivered, 1);
}

}  // namespace
}  // namespace tovara
