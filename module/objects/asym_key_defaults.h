// What the default templates of RSA and EC keys share: the rows they begin with, in the order they stand there.
#pragma once

#include "objects/default_template.h"
#include "objects/key_object.h"

#include <algorithm>
#include <array>

namespace useal {

// CKA_CLASS to CKA_SUBJECT of a key of the class and type: private when it is a private key, nothing else set.
constexpr std::array<DefaultAttr, 12> AsymKeyHead(CK_OBJECT_CLASS keyClass, CK_KEY_TYPE keyType) {
    return {
        UlongAttr(CKA_CLASS, keyClass),
        FlagAttr(CKA_TOKEN, false),
        FlagAttr(CKA_PRIVATE, keyClass == CKO_PRIVATE_KEY),
        FlagAttr(CKA_MODIFIABLE, true),
        EmptyAttr(CKA_LABEL),
        UlongAttr(CKA_KEY_TYPE, keyType),
        EmptyAttr(CKA_ID),
        EmptyAttr(CKA_START_DATE),
        EmptyAttr(CKA_END_DATE),
        FlagAttr(CKA_DERIVE, false),
        FlagAttr(CKA_LOCAL, false),
        EmptyAttr(CKA_SUBJECT),
    };
}

// The head followed by a class's own rows.
template <size_t Own>
constexpr std::array<DefaultAttr, 12 + Own> AsymKeyDefaults(CK_OBJECT_CLASS keyClass, CK_KEY_TYPE keyType,
                                                            const std::array<DefaultAttr, Own>& own) {
    std::array<DefaultAttr, 12 + Own> rows{};
    const auto head = AsymKeyHead(keyClass, keyType);
    std::ranges::copy(head, rows.begin());
    std::ranges::copy(own, rows.begin() + head.size());
    return rows;
}

// CKA_REAL_KEY_INDEX of a key without a key pair on the token yet.
inline constexpr uint8_t kNoKeyIndexValue[] = {kNoKeyIndex};

} // namespace useal
