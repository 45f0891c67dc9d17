/*
 * Checks that a call is cut out of lookup and call-field requests without its blanks and in upper
 * case, and is empty when the request ends too early.
 */
#include "samapi/answer.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/sam_requests.h"

namespace samapi {
namespace {

using kestro::testing::WireNewCallRequest;
using kestro::testing::WireOldCallRequest;
using kestro::testing::WireRecordRequest;

TEST(AnswerCalls, TakenFromTheRequests) {
  EXPECT_EQ(CallOfRecordRequest(WireRecordRequest(" qa1aaa ")), "QA1AAA");
  EXPECT_EQ(CallOfRecordRequest(std::string("\x04\0\0\0\0?Q1X", 9)), "Q1X");
  EXPECT_EQ(CallOfRecordRequest(std::string("\x04\0\0\0\0?", 6)), "");
  EXPECT_EQ(CallOfCallField(WireNewCallRequest("Q"), 4), "Q");
  EXPECT_EQ(CallOfCallField(WireNewCallRequest("qb2new"), 4), "QB2NEW");
  EXPECT_EQ(CallOfCallField(WireOldCallRequest("QC3OLD"), 6), "QC3OLD");
  // Three bytes end before offset 4, so there is no field to read.
  EXPECT_EQ(CallOfCallField(std::string("\x17\0\0", 3), 4), "");
}

}  // namespace
}  // namespace samapi
