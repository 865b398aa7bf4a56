#include "simulator/card/mq/mq_card.h"

#include <gtest/gtest.h>

namespace useal::simulator::mq {
namespace {

TEST(MqCard, AnswersToResetAsTheDriverExpects) {
    MqCard card({{1, 2, 3, 4, 5, 6, 7, 8}});
    const Bytes atr = card.AnswerToReset();
    ASSERT_EQ(atr.size(), 23u);
    EXPECT_EQ(Bytes(atr.begin(), atr.begin() + 12),
              (Bytes{0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F, 0x00, 0x66, 0x46, 0x53, 0x05}));
    EXPECT_EQ(atr[14], 0x05);
}

} // namespace
} // namespace useal::simulator::mq
