// Secret key objects as a creator makes them (defaults, then the caller's template), and the operations run over
// them, for the tests of both secret-key families.
#pragma once

#include "foundation/owned.h"
#include "object_fixture.h"
#include "objects/obj_secret_key.h"

#include <gtest/gtest.h>

#include <memory>

namespace useal::test {

// Built with `arguments` (the slot id first), given its defaults and then `value` as its CKA_VALUE.
template <class Key, class... Arguments>
std::unique_ptr<Key> MakeKey(ByteView value, Arguments&&... arguments) {
    auto key = Made<Key>(std::forward<Arguments>(arguments)...);
    const Bytes bytes = ToBytes(value);
    const CK_ATTRIBUTE attribute = Entry(CKA_VALUE, bytes);
    EXPECT_EQ(key->CreateModify(&attribute, 1), CKR_OK);
    return key;
}

// A mechanism whose parameter is `parameter`, or none when it is empty.
inline CK_MECHANISM Mechanism(CK_MECHANISM_TYPE type, ByteView parameter = {}) {
    return {type, parameter.empty() ? nullptr : const_cast<uint8_t*>(parameter.data()),
            static_cast<CK_ULONG>(parameter.size())};
}

inline std::unique_ptr<CCipherOperation> Begin(CCipherKeyObj& key, const CK_MECHANISM& mechanism) {
    std::unique_ptr<CCipherOperation> operation;
    EXPECT_EQ(key.NewCipher(&mechanism, operation), CKR_OK);
    return operation;
}

inline Bytes Cipher(CCipherOperation& operation, bool encrypt, ByteView in) {
    Bytes out(in.size());
    const auto length = static_cast<uint32_t>(in.size());
    EXPECT_EQ(encrypt ? operation.Encrypt(in.data(), out.data(), length)
                      : operation.Decrypt(in.data(), out.data(), length),
              CKR_OK);
    return out;
}

} // namespace useal::test
