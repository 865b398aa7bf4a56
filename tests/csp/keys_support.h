// An independent view of the token for the provider's key tests: the shipped DLL's own PKCS#11 interface in the same
// process, which sees the objects that the provider made on the token.
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"

#include <optional>
#include <vector>

namespace useal::test {

// A read-only session on the first slot with a token, open for the life of the view.
class TokenView {
public:
    TokenView();
    ~TokenView();
    TokenView(const TokenView&) = delete;
    TokenView& operator=(const TokenView&) = delete;

    explicit operator bool() const { return m_session != 0; }
    // The handles of the objects that match every entry of the template.
    std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> match) const;
    // The objects of a class whose CKA_ID is `id` with its terminating zero byte.
    std::vector<CK_OBJECT_HANDLE> FindById(CK_OBJECT_CLASS objectClass, const char* id) const;
    // An attribute's value; nothing when the object or the attribute is missing.
    std::optional<Bytes> Value(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;
    std::optional<CK_ULONG> Ulong(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;

private:
    CK_FUNCTION_LIST* m_list = nullptr;
    CK_SESSION_HANDLE m_session = 0;
};

} // namespace useal::test
