// The named mutex and events that every process of the local sessions shares, and the descriptor that they carry.
#include "share/source/process_mutex.h"
#include "share/source/security_attributes.h"
#include "support/peer.h"
#include "support/sessions.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <string>
#include <vector>

namespace useal::test {
namespace {

// Drives the mutex and event wrappers through their own calls, then looks at the same kernel
// objects with plain Win32 calls under the full prefixed name, so that a wrong prefix shows. Peer
// roles run in a second process and keep step with the test by messages, since Windows lets the
// thread that owns a mutex take it again. The last part reads the access list and the integrity
// label back as text and compares them with two constants.
constexpr wchar_t kMutex[] = L"useal_test_mutex";

PEER_ROLE(CreatesTheMutexAndEndsHoldingIt) {
    CProcessMutex mutex;
    EXPECT_EQ(mutex.Create(kMutex), kIpcOk);
    EXPECT_EQ(mutex.Lock(), kIpcOk);
    parent.Send("holding");
    // Blocks until the test has finished probing, so the mutex stays held meanwhile; Unlock is
    // never called here.
    parent.Receive();
}

TEST(ProcessMutex, TheSecondCreatorOpensTheFirstOnesMutexAndTakesItOverWhenItsHolderEnds) {
    Peer holder("CreatesTheMutexAndEndsHoldingIt");
    ASSERT_EQ(holder.Receive(), "holding");

    CProcessMutex mutex;
    // The peer has already reported "holding", so the name surely exists and the answer does not
    // depend on timing.
    EXPECT_EQ(mutex.Create(kMutex), kIpcExists);
    EXPECT_EQ(mutex.Lock(), kIpcNoHandle) << "a creation that found the mutex keeps no handle";
    ASSERT_EQ(mutex.Open(kMutex), kIpcOk);
    // The platform's own view: one mutex under the name with the prefix of local sessions, held by the peer.
    const OwnedHandle same(OpenMutexW(SYNCHRONIZE, FALSE, (std::wstring(L"Global\\") + kMutex).c_str()));
    ASSERT_TRUE(same);
    // A zero timeout makes this a probe: a free mutex would be taken and give WAIT_OBJECT_0, so
    // WAIT_TIMEOUT proves another owner.
    EXPECT_EQ(WaitForSingleObject(same.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

    holder.Send("end");
    EXPECT_EQ(holder.Wait(), 0u);
    // Windows answers the wait for a mutex whose owner ended without releasing it with
    // WAIT_ABANDONED, which still hands over ownership.
    EXPECT_EQ(mutex.Lock(), kIpcOk) << "a mutex left by an ended process counts as taken";
    EXPECT_EQ(mutex.Unlock(), kIpcOk);
}

TEST(ProcessMutex, WithoutAHandleNothingIsLockedAndAMissingMutexDoesNotOpen) {
    CProcessMutex mutex;
    EXPECT_EQ(mutex.Lock(), kIpcNoHandle);
    EXPECT_EQ(mutex.Unlock(), kIpcNoHandle);
    // Unlike Lock and Unlock, Close without a handle is a success.
    EXPECT_EQ(mutex.Close(), kIpcOk);
    EXPECT_EQ(mutex.Open(L"useal_test_missing"), kIpcCannotOpen);
    EXPECT_EQ(mutex.Lock(), kIpcNoHandle);
}

TEST(ProcessMutex, InARemoteSessionTheNameIsThatSessionsAlone) {
    const TestSessions sessions(L"1:rdp");
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Create(kMutex), kIpcOk);
    EXPECT_TRUE(OwnedHandle(OpenMutexW(SYNCHRONIZE, FALSE, (std::wstring(L"remote_") + kMutex).c_str())));
    EXPECT_FALSE(OwnedHandle(OpenMutexW(SYNCHRONIZE, FALSE, (std::wstring(L"Global\\") + kMutex).c_str())));
}

PEER_ROLE(LocksTheMutex) {
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Open(kMutex), kIpcOk);
    EXPECT_EQ(mutex.Lock(), kIpcOk);
    parent.Send("locked");
}

TEST(ProcessMutex, ClosingReleasesTheLockThatTheObjectHolds) {
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Create(kMutex), kIpcOk);
    ASSERT_EQ(mutex.Lock(), kIpcOk);
    // A named object lives while some handle to it is open. Without this second one, Close would
    // remove the mutex and the peer's Open would fail before its Lock was tried.
    CProcessMutex keepsTheName;
    ASSERT_EQ(keepsTheName.Open(kMutex), kIpcOk);
    EXPECT_EQ(mutex.Close(), kIpcOk);

    Peer locker("LocksTheMutex");
    EXPECT_EQ(locker.Receive(), "locked");
}

TEST(GlobalEvent, AnEmptyNameGivesNoEventAndAnExistingEventIsOpenedNotRefused) {
    EXPECT_FALSE(CreateGlobalEvent(false, false, L""));
    EXPECT_FALSE(OpenGlobalEvent(L""));
    EXPECT_FALSE(OpenGlobalEvent(L"useal_test_event"));

    const OwnedHandle created = CreateGlobalEvent(false, true, L"useal_test_event");
    // Asks for an unsignalled event, yet the existing one keeps the signal it was created with.
    const OwnedHandle createdAgain = CreateGlobalEvent(false, false, L"useal_test_event");
    const OwnedHandle opened = OpenGlobalEvent(L"useal_test_event");
    ASSERT_TRUE(created && createdAgain && opened);
    // One auto-reset event: the first creation's signal is taken once, through any of the handles.
    EXPECT_EQ(WaitForSingleObject(opened.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(createdAgain.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(SetEvent(opened.get())) << "an open may signal the event";
    EXPECT_TRUE(OwnedHandle(OpenEventW(SYNCHRONIZE, FALSE, L"Global\\useal_test_event")));
}

std::wstring AccessListText(PSECURITY_DESCRIPTOR descriptor) {
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr))
        return L"not convertible: " + std::to_wstring(GetLastError());
    // The conversion allocates the text, so it is copied before LocalFree.
    std::wstring converted = text;
    LocalFree(text);
    return converted;
}

// The text of the mandatory label, read from the entry itself: the SDDL conversion of the test machine prints no
// labels.
std::wstring LabelText(PSECURITY_DESCRIPTOR descriptor) {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    ACL* sacl = nullptr;
    void* entry = nullptr;
    // A descriptor without a SACL and one with a null SACL both count as unlabelled.
    if (!GetSecurityDescriptorSacl(descriptor, &present, &sacl, &defaulted) || !present || !sacl)
        return L"no label";
    if (sacl->AceCount != 1 || !GetAce(sacl, 0, &entry))
        return std::to_wstring(sacl->AceCount) + L" entries";
    const auto* label = static_cast<const SYSTEM_MANDATORY_LABEL_ACE*>(entry);
    wchar_t* sid = nullptr;
    // The type is checked first, because only a label entry has its SID starting in place at
    // SidStart.
    if (label->Header.AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE ||
        !ConvertSidToStringSidW(const_cast<DWORD*>(&label->SidStart), &sid))
        return L"not a label";
    std::wstring text =
        L"flags " + std::to_wstring(label->Header.AceFlags) + L" mask " + std::to_wstring(label->Mask) + L" " + sid;
    LocalFree(sid);
    return text;
}

// Compared as text, so the order of the entries counts too.
constexpr wchar_t kAccessList[] = L"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;0xc0100000;;;IU)";
// Low integrity, no write up.
constexpr wchar_t kLowLabel[] = L"flags 0 mask 1 S-1-16-4096";

TEST(SecurityAttributes, InteractiveUsersAndLowIntegrityProcessesMayOpenTheSharedObjects) {
    SECURITY_ATTRIBUTES* attributes = g_securityAttributes.Get();
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(attributes->nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_FALSE(attributes->bInheritHandle);

    const OwnedHandle event = CreateGlobalEvent(false, false, L"useal_test_guarded");
    ASSERT_TRUE(event);
    std::vector<uint8_t> descriptor(4096);
    DWORD size = 0;
    // Asking for the label alone needs no more than the right to read the descriptor, while the
    // whole SACL would need a privilege.
    ASSERT_TRUE(GetKernelObjectSecurity(event.get(), DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                                        descriptor.data(), descriptor.size(), &size));
    EXPECT_EQ(AccessListText(descriptor.data()), kAccessList);
    EXPECT_EQ(LabelText(descriptor.data()), kLowLabel);

    // The same access list without a label shows that kNoLabel changes nothing else in the list.
    SecurityAttributes unlabelled(SecurityAttributes::kNoLabel);
    ASSERT_NE(unlabelled.Get(), nullptr);
    EXPECT_EQ(AccessListText(unlabelled.Get()->lpSecurityDescriptor), kAccessList);
    EXPECT_EQ(LabelText(unlabelled.Get()->lpSecurityDescriptor), L"no label");
}

} // namespace
} // namespace useal::test
