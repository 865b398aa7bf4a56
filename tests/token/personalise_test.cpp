// Personalisation on the simulated card: the commands that build the MF, written out by hand, and the token that
// InitKey's personalisation leaves behind.
#include "driver_on_card.h"

#include "build_settings.h"
#include "support/hex.h"
#include "token/card_commands.h"

#include <cstring>

namespace useal::test {
namespace {

// The MF test checks its commands against these two keys. Up to and including the creation of the
// MF the MAC is made under kCardKey. That command delivers kFileKey to the card, and the protected
// commands after it use kFileKey.
const Bytes kCardKey(settings::kSecureMessagingKey.begin(), settings::kSecureMessagingKey.end());
const Bytes kFileKey(settings::kFileManagementKey.begin(), settings::kFileManagementKey.end());

// The first four bytes of a command as eight hex digits. The minimum keeps first() within its
// precondition when a logged command is shorter than that.
std::string Header(const simulator::Exchange& exchange) {
    return ToHex(ByteView(exchange.command).first(std::min<size_t>(4, exchange.command.size())));
}

class BlankCard : public DriverOnCard {
protected:
    // T=1, so that the log holds each command once, as the driver sent it.
    BlankCard() : DriverOnCard(CardSetup{false, SCARD_PROTOCOL_T1}) {}
};

class PersonalisedCard : public DriverOnCard {
protected:
    PersonalisedCard() : DriverOnCard(CardSetup{true}) {}

    // The length comes from strlen, so the PIN must be a terminated string and not null.
    CK_RV VerifyUser(const char* pin) {
        return Token().VerifyPIN(1, CKU_USER, reinterpret_cast<const uint8_t*>(pin),
                                 static_cast<uint32_t>(strlen(pin)));
    }

    // The three entries of the application list: id and name.
    std::vector<std::pair<int, std::string>> AppList() {
        // An entry takes 34 bytes: the id, then the name with its closing zero. Three of them make
        // the 102 bytes read here, and the third starts at byte 68. The names are read as C
        // strings, so an entry without a zero would run on into the next one.
        EXPECT_EQ(Token().cmdSelectFile(0x2FEE), CKR_OK);
        Bytes list(102);
        EXPECT_EQ(Token().cmdReadBinary(0x2FEE, list.data(), 0, 102), CKR_OK);
        std::vector<std::pair<int, std::string>> entries;
        for (size_t i = 0; i < 3; ++i)
            entries.emplace_back(list[i * 34], reinterpret_cast<const char*>(&list[i * 34 + 1]));
        return entries;
    }
};

// A command of class 84 carries a MAC made with the challenge that the card gave in the exchange
// just before it. That is why the checks pair log[n] with ChallengeOf(log[n - 1]), and why an
// extra command in between would break them.
TEST_F(BlankCard, CreatingTheMfSendsItsCommandsInOrderUnderTheCardKeyAndTheFileKey) {
    ASSERT_EQ(Token().guomi_CreateMF(), CKR_OK);
    const auto log = Sent();
    std::vector<std::string> headers;
    for (const auto& exchange : log)
        headers.push_back(Header(exchange));
    // The position in this list is the index used in the checks below: 7 is the creation of the
    // MF, 14 that of the device record, 20 the device-authentication key.
    const std::vector<std::string> expected{
        "00A40000", "00840000", "84EE0000",             // format: select and delete the MF
        "00840000", "84EC0200", "80FC0300",             // the device-identification value; the system record
        "00840000", "84E00084",                         // the MF
        "00840000", "84F0001F", "002201B8", "00460001", // the PIN-wrap key pair, generated on the card
        "80E6191F",                                     //   and read back
        "00840000", "84E00200", "80D60000",             // the device record
        "00840000", "84E00200", "80D60000",             // the application list
        "00840000", "84F00000",                         // the device-authentication key
    };
    EXPECT_EQ(headers, expected);
    // Fatal, unlike the comparison above, because the checks below index the log up to 20.
    ASSERT_EQ(log.size(), expected.size());

    // The MF under the card's 8-byte key: its id, fixed bytes, DF name and the key of the files inside it.
    const Bytes mf = Join(FromHex("3F00 10100100 3AC010 315041592E5359532E4444463031 0000"), kFileKey);
    EXPECT_EQ(ToHex(log[7].command), ToHex(WithMac(kCardKey, ChallengeOf(log[6]), FromHex("84E00084"), mf)));
    EXPECT_EQ(ToHex(log[2].command),
              ToHex(WithMac(kCardKey, ChallengeOf(log[1]), FromHex("84EE0000"), FromHex("3F00"))));
    EXPECT_EQ(ToHex(log[4].command),
              ToHex(WithMac(kCardKey, ChallengeOf(log[3]), FromHex("84EC0200"), ByteView(settings::kDeviceId))));
    // Ninety-six bytes 04 stand where a key would, matching the 0060 (96) at the front of the
    // data. The pair itself comes from the card, at the 0046 command two steps later.
    EXPECT_EQ(ToHex(log[9].command), ToHex(WithMac(kFileKey, ChallengeOf(log[8]), FromHex("84F0001F"),
                                                   Join(FromHex("006019100410 10AA34"), Bytes(96, 0x04)))));
    EXPECT_EQ(ToHex(log[10].command), "002201B804"
                                      "83021F19");
    EXPECT_EQ(ToHex(log[11].command), "004600010201"
                                      "00");
    EXPECT_EQ(ToHex(log[12].command), "80E6191F40");

    // The device record: the card's own system record, bytes 7 to 21, with the build's device id in bytes 16 to 18.
    Bytes record(log[5].answer.begin(), log[5].answer.end() - 2);
    ASSERT_EQ(record.size(), 22u);
    // The first byte of the device id is left out, so its other three land in bytes 16, 17 and 18.
    // The 22-byte check above keeps this copy and the subspan(7, 15) below inside the record.
    std::copy(settings::kDeviceId.begin() + 1, settings::kDeviceId.end(), record.begin() + 16);
    // The data opens with the file's id and size: 2F01 and 000F, which is 15, the number of bytes
    // that the next command writes. The application list below follows the same pattern with 2FEE
    // and 0066, which is 102.
    EXPECT_EQ(ToHex(log[14].command), ToHex(WithMac(kFileKey, ChallengeOf(log[13]), FromHex("84E00200"),
                                                    FromHex("2F01000F 00 8000 C0C0 1010101010101010 0000"))));
    EXPECT_EQ(ToHex(log[15].command), "80D600000F" + ToHex(ByteView(record).subspan(7, 15)));
    EXPECT_EQ(ToHex(log[17].command), ToHex(WithMac(kFileKey, ChallengeOf(log[16]), FromHex("84E00200"),
                                                    FromHex("2FEE0066 00 0000 1010 1010101010101010 0000"))));
    // A new list is written as zeros, which AppList reads as three entries with id 0 and an empty
    // name.
    EXPECT_EQ(ToHex(log[18].command), "80D6000066" + ToHex(Bytes(102, 0)));
    EXPECT_EQ(ToHex(log[20].command),
              ToHex(WithMac(kFileKey, ChallengeOf(log[19]), FromHex("84F00000"),
                            Join(FromHex("001009100A3A84AA00"), TextBytes(settings::kDeviceAuthKey)))));
}

TEST_F(BlankCard, PersonalisationBuildsTheApplicationWithItsPinsFilesAndListing) {
    const LowLevelInitParams params = DefaultInitParams("a token");
    ASSERT_EQ(Token().LowLevelPKIInit(&params, nullptr), CKR_OK);
    const auto log = Sent();

    // The application under the file key: its DF, then its SO PIN with ten tries.
    const size_t df = FindCommand(log, FromHex("84E00100"));
    ASSERT_LT(df, log.size());
    // The name has 14 characters, and two zeros bring it to 16 bytes.
    const Bytes name = FromHex("4B4559535452414E442D4B53504B 0000"); // KEYSTRAND-KSPK
    EXPECT_EQ(ToHex(log[df].command), ToHex(WithMac(kFileKey, ChallengeOf(log[df - 1]), FromHex("84E00100"),
                                                    Join(FromHex("5015 10011F4E 10 C010"), name, kFileKey))));
    // The length byte 1D is 29: nine bytes of header data, the 16-byte PIN value and four bytes of
    // MAC. Including it in the search sets this command apart from others that start with
    // 84F00000.
    const size_t soPin = FindCommand(log, FromHex("84F000001D00100410"));
    ASSERT_LT(soPin, log.size());
    // The card receives the value that GetPKIPin derives from the PIN, not the text of the PIN.
    const SecureBytes pkiSoPin =
        Token().GetPKIPin(reinterpret_cast<const uint8_t*>(settings::kDefaultSoPin), strlen(settings::kDefaultSoPin));
    EXPECT_EQ(ToHex(log[soPin].command), ToHex(WithMac(kFileKey, ChallengeOf(log[soPin - 1]), FromHex("84F00000"),
                                                       Join(FromHex("00100410 08C001 AA00"), pkiSoPin))));

    // The application has to be selected first, since the files below are looked up by id inside
    // it.
    EXPECT_EQ(Token().SelectPKIApp(kPkiAppName.data(), kPkiAppName.size()), CKR_OK);
    const std::pair<uint16_t, uint32_t> files[] = {
        {0xA001, 474}, {0xA002, 15000}, {0xA003, 15000}, {0xF0F1, 1472}, {0xFFFD, 2493}};
    for (const auto& [fid, size] : files) {
        uint32_t got = 0;
        EXPECT_EQ(Token().cmdGetFileSize(fid, &got), CKR_OK) << fid;
        EXPECT_EQ(got, size) << fid;
    }
    PinInfo pins{};
    ASSERT_EQ(Token().GetPinInfo(&pins), CKR_OK);
    EXPECT_EQ(std::vector<int>({pins.soMaxTries, pins.soTriesLeft, pins.userMaxTries, pins.userTriesLeft}),
              std::vector<int>({10, 10, 10, 10}));
    const auto verify = [&](uint32_t who, const char* pin) {
        return Token().VerifyPIN(1, who, reinterpret_cast<const uint8_t*>(pin), static_cast<uint32_t>(strlen(pin)));
    };
    EXPECT_EQ(verify(CKU_USER, settings::kDefaultUserPin), CKR_OK);
    EXPECT_EQ(verify(CKU_SO, settings::kDefaultSoPin), CKR_OK);
    // The wrong PIN comes last because it uses up a try, while the counters above are expected to
    // be untouched.
    EXPECT_EQ(verify(CKU_USER, "wrong pin"), CKR_PIN_INCORRECT);

    std::array<uint8_t, 33> listed{};
    uint32_t length = 0;
    EXPECT_EQ(Token().guomi_GetValidDFName(listed.data(), &length), CKR_OK);
    // The string is built from the returned length, so the check covers that length as well as the
    // characters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(listed.data()), length), "KEYSTRAND-KSPK");
    std::array<uint8_t, 32> label{};
    ASSERT_EQ(Token().GetLabel(label.data()), CKR_OK);
    EXPECT_STREQ(reinterpret_cast<const char*>(label.data()), "a token");
}

TEST_F(PersonalisedCard, ALabelOrRetryCountThatDoesNotFitIsRefusedBeforeTheCardIsFormatted) {
    const std::string label33(33, 'L');
    const std::string label32(32, 'L');
    struct Case {
        const char* label;
        uint8_t soRetries;
        uint8_t userRetries;
    };
    // The cases with 16 retries use a label of 32 characters, which is still accepted, so that the
    // retry count alone can be the reason for the refusal. The labels are held in strings outside
    // the loop because Case keeps bare pointers.
    for (const Case& bad : {Case{label33.c_str(), 10, 10}, Case{nullptr, 10, 10}, Case{"", 10, 10},
                            Case{label32.c_str(), 16, 10}, Case{label32.c_str(), 10, 16}}) {
        LowLevelInitParams params = DefaultInitParams(bad.label);
        params.soPinRetries = bad.soRetries;
        params.userPinRetries = bad.userRetries;
        EXPECT_EQ(Token().LowLevelPKIInit(&params, nullptr), CKR_ARGUMENTS_BAD);
        EXPECT_TRUE(Sent().empty()) << "nothing reached the card";
    }
    EXPECT_EQ(Token().LowLevelPKIInit(nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // Formatting would have removed the user PIN, so a successful login shows that the application
    // survived.
    EXPECT_EQ(VerifyUser(settings::kDefaultUserPin), CKR_OK) << "the token is as it was";
}

TEST_F(PersonalisedCard, ALabelFillsItsFieldAndALongerOneIsRefused) {
    const std::string label32 = "0123456789abcdef0123456789ABCDEF";
    ASSERT_EQ(Token().SetLabel(label32.c_str()), CKR_OK);
    std::array<uint8_t, 32> label{};
    ASSERT_EQ(Token().GetLabel(label.data()), CKR_OK);
    // A label of 32 characters fills the buffer and leaves no room for a closing zero, so it is
    // compared by range and not as a C string.
    EXPECT_EQ(std::string(label.begin(), label.end()), label32);
    EXPECT_EQ(Token().SetLabel((label32 + "!").c_str()), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Token().SetLabel(""), CKR_ARGUMENTS_BAD);
}

// The directory step is the last one: a token pulled just before it shows whether its failure is reported.
TEST_F(PersonalisedCard, AFileDirectoryThatCannotBeCreatedFailsThePersonalisation) {
    const LowLevelInitParams params = DefaultInitParams("again");
    ASSERT_EQ(Token().LowLevelPKIInit(&params, nullptr), CKR_OK);
    // Counted as the token counts them, GET RESPONSE included.
    const auto log = simulator::CommandLog(0);
    // The length byte 17 is 23: 19 bytes of file description and four of MAC. F0F1 is the id of
    // the directory file.
    const size_t directory = FindCommand(log, FromHex("84E0020017F0F1"));
    ASSERT_LT(directory, log.size());

    // The index of a command equals the number of commands before it, so the token goes away
    // between the challenge and the creation of the directory. This relies on the second run
    // sending the same commands as the first.
    simulator::PullAfter(0, static_cast<uint32_t>(directory));
    EXPECT_NE(Token().LowLevelPKIInit(&params, nullptr), CKR_OK);
}

TEST_F(PersonalisedCard, TheApplicationListRemovesWholeNamesAndTakesNoFourthEntry) {
    ASSERT_EQ(Token().UpdateAppList(2, "app2", 1), CKR_OK);
    ASSERT_EQ(Token().UpdateAppList(3, "app", 1), CKR_OK);
    using List = std::vector<std::pair<int, std::string>>;
    const List full{{1, "KEYSTRAND-KSPK"}, {2, "app2"}, {3, "app"}};
    EXPECT_EQ(AppList(), full);

    // Id 2 is already in the list under another name. The call does not replace that entry, and
    // with three entries taken there is no room for a new one.
    EXPECT_EQ(Token().UpdateAppList(2, "more", 1), CKR_DEVICE_MEMORY);
    EXPECT_EQ(AppList(), full);

    // KEYSTRAND is merely the beginning of the first name, so nothing is removed, and the call
    // still succeeds. Removing "app" likewise leaves "app2" alone and clears the third entry.
    EXPECT_EQ(Token().UpdateAppList(0, "KEYSTRAND", 0), CKR_OK);
    EXPECT_EQ(Token().UpdateAppList(0, "app", 0), CKR_OK);
    EXPECT_EQ(AppList(), (List{{1, "KEYSTRAND-KSPK"}, {2, "app2"}, {0, ""}}));
    EXPECT_EQ(Token().UpdateAppList(3, "app", 1), CKR_OK);
    EXPECT_EQ(AppList(), full);

    // With its id and closing zero this name would need 35 bytes of a 34-byte entry. The list is
    // full at this point, so the result also shows that the length is checked before the room.
    const std::string name33(33, 'n');
    EXPECT_EQ(Token().UpdateAppList(3, name33.c_str(), 1), CKR_ARGUMENTS_BAD);
}

} // namespace
} // namespace useal::test
