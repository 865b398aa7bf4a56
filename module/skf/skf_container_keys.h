// How every key call that takes a container handle reaches its key: the slot of the handle under its lock, the login,
// the container object and its application, the device session, the container as its stored name finds it now, and
// then the key at one of the container's six places, tested for what the call does with it. The calls differ only in
// which of these steps they run and in the codes that a missing key answers; both are data given by the call:
//
//     ContainerSteps steps;                                  // login, application selected, device session
//     return OnContainerKeys(container, steps, [&](ContainerKeys& call) -> ULONG {
//         ContainerKey key;
//         RETURN_IF_FAILED(FindContainerKey(call, kSignaturePrivateKey, key));
//         ... call.slot.GetToken() with key.keyIndex ...
//     });
#pragma once

#include "foundation/cryptoki.h"
#include "objects/container.h"
#include "skf/skf_frame.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace useal {

// What the application step does: select the application's directory and stop when that fails, select it and go on
// whatever it answers, only look the application up, or leave the application alone.
enum class ApplicationStep : uint8_t { kSelect, kSelectIgnoringResult, kFindOnly, kNone };

struct ContainerSteps {
    LoginNeed login = LoginNeed::kUser;
    // The key agreement tests the login only after the container, its application and the device session, so that
    // a bad handle answers as a bad handle whatever the login state.
    bool loginAfterSession = false;
    ApplicationStep application = ApplicationStep::kSelect;
    bool deviceSession = true;
    // What a container that its stored name no longer finds answers.
    ULONG containerNotFound = SAR_INVALIDHANDLEERR;
    // Runs once the container's application is selected: where the cached PIN logs the user in again, which the card
    // takes only inside the application. A failure ends the call with its code.
    std::function<ULONG(CSlot&)> afterSelection;
};

struct ContainerKeys {
    KSCSP11Env& env;
    CSlot& slot;
    // The container as its name finds it: the one that the store enters new objects in.
    CP11Obj_Container& container;
    // Null where the steps leave the application alone.
    KSApplication* application;
    // The device session; null where the steps do not ask for it.
    CP11Session* session;
    // The stored name, narrow, without its terminating zero.
    std::string name;
};

// Runs the steps, in this order: a zero handle answers SAR_INVALIDPARAMERR, no slot SAR_DEVICE_REMOVED, a slot lock
// that cannot be taken SAR_UNKNOWNERR, a missing user login SAR_USER_NOT_LOGGED_IN, no container of the handle
// SAR_OBJERR, no application for it SAR_APPLICATION_NOT_EXISTS (a failed selection answers what selection answered),
// no device session SAR_INVALIDHANDLEERR, no stored name SAR_OBJERR, no container of that name
// `containerNotFound`. The work runs holding the slot lock; the function's own argument tests come before.
ULONG OnContainerKeys(HCONTAINER container, const ContainerSteps& steps,
                      const std::function<ULONG(ContainerKeys&)>& work);

// The tests of one key: its place in the container, the type and usage flag that it must have, and the code of each
// way of failing them. A test without a type or flag is not made.
struct KeyNeeds {
    ContainerIndex index;
    ULONG noHandle = SAR_OBJERR;
    ULONG noObject = SAR_OBJERR;
    std::optional<CK_KEY_TYPE> keyType; // a key without CKA_KEY_TYPE fails it too
    ULONG wrongType = SAR_OBJERR;
    CK_ATTRIBUTE_TYPE usage = 0; // a flag that must be true: CKA_SIGN, CKA_DECRYPT, CKA_VERIFY
    ULONG wrongUsage = SAR_OBJERR;
    ULONG noKeyIndex = SAR_OBJERR;
};

// The key object and the index of its key pair on the token.
struct ContainerKey {
    CP11ObjBase* object = nullptr;
    uint8_t keyIndex = 0;
    CK_KEY_TYPE keyType = 0; // CKA_KEY_TYPE; 0 (RSA) when the key has none
};

ULONG FindContainerKey(const ContainerKeys& call, const KeyNeeds& needs, ContainerKey& key);

// The key pair on the token that the key object names: nothing when CKA_REAL_KEY_INDEX is absent, not one byte, or
// says that no pair is assigned yet.
std::optional<uint8_t> TokenKeyIndexOf(const CP11ObjBase& key);

// Makes a new key pair for two places of the container by `generate` (which returns what CSlot::GenerateKeyPair
// answered; the slot files the new pair in the container) and only then drops the pair that those places held, so
// that a refused generation keeps the old pair. When the token has no room for both, the old pair goes first. The
// container stays, with its handle, whatever else it holds. SAR_FAIL when no new pair could be made.
// `complete`, when given, runs once the new pair stands and before the old one goes (a key import into the new pair);
// when it fails, the new pair goes instead, the container's two places get the old pair back where it still exists,
// and the call answers what `complete` answered.
ULONG ReplaceKeyPair(const ContainerKeys& call, ContainerIndex publicIndex, ContainerIndex privateIndex,
                     const std::function<CK_RV()>& generate, const std::function<ULONG()>& complete = {});

// The container's stored name up to its first zero byte; nothing without one, or for one longer than any that the
// slot makes.
std::optional<std::string> StoredNameOf(const CP11Obj_Container& container);

// CKA_CONTAINER_NAME of a new key of the container: the stored name with its terminating zero.
std::string ContainerNameValue(const ContainerKeys& call);

} // namespace useal
