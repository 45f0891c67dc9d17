#include "samapi/answer.h"

#include <gtest/gtest.h>

#include <string>

namespace samapi {
namespace {

// Requests laid out byte for byte as the client sends them.
std::string CallField(const std::string& call) {
  return (call + std::string(4, '\0')).substr(0, 6);
}
std::string RecordRequest(const std::string& call) {
  return std::string("\x04\0\0\0\0?", 6) + call + std::string(500, ' ') + std::string(1, '\0');
}
std::string NewCallRequest(const std::string& call) {
  return std::string("\x17\0\0\0", 4) + CallField(call) + std::string(1, '\0') +
         std::string(50, ' ') + std::string(1, '\0');
}
std::string OldCallRequest(const std::string& call) {
  return std::string("\x18\0\0\0", 4) + "10" + CallField(call) + std::string(1, '\0') +
         std::string(50, ' ') + std::string(1, '\0');
}

TEST(AnswerCalls, TakenFromTheRequests) {
  EXPECT_EQ(CallOfRecordRequest(RecordRequest(" qa1aaa ")), "QA1AAA");
  EXPECT_EQ(CallOfRecordRequest(std::string("\x04\0\0\0\0?Q1X", 9)), "Q1X");
  EXPECT_EQ(CallOfRecordRequest(std::string("\x04\0\0\0\0?", 6)), "");
  EXPECT_EQ(CallOfCallField(NewCallRequest("Q"), 4), "Q");
  EXPECT_EQ(CallOfCallField(NewCallRequest("qb2new"), 4), "QB2NEW");
  EXPECT_EQ(CallOfCallField(OldCallRequest("QC3OLD"), 6), "QC3OLD");
  EXPECT_EQ(CallOfCallField(std::string("\x17\0\0", 3), 4), "");
}

}  // namespace
}  // namespace samapi
