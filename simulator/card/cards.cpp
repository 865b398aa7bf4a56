// The kinds of card that the service can put into its tokens.
#include "simulator/card/card.h"
#include "simulator/card/mq/mq_card.h"
#include "simulator/card/test_card.h"
#include "simulator/card/transport_card.h"

namespace useal::simulator {

std::unique_ptr<Card> MakeCard(std::string_view kind, const CardIdentity& identity, ByteView memory) {
    // A matching kind gets its card straight from the constructor, which receives the memory image
    // as it came, empty or not.
    if (kind == TestCard::kKind)
        return std::make_unique<TestCard>(identity, memory);
    if (kind == TransportCard::kKind)
        return std::make_unique<TransportCard>(identity, memory);
    // Any kind not matched above, unknown ones included, ends here, and the result is passed on
    // unchanged, null or not.
    return mq::MakeMqCard(kind, identity, memory);
}

// The first entry counts as the default, so the order matters.
std::vector<std::string> CardKinds() {
    return {std::string(mq::kMqCardKind), std::string(mq::kMqCardLaterKind), std::string(TestCard::kKind),
            std::string(TransportCard::kKind)};
}

} // namespace useal::simulator
