// The release tool's making of a manifest, below its command line: the release a manifest is written
// for, from the options and the manifest it replaces, at a clock of the test's own; and the text that
// sign keeps of a manifest before it writes the signed sections anew.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "TempFolder.h"
#include "core/BuildSettings.h"
#include "core/Manifest.h"
#include "tools/ReleaseManifest.h"

namespace {

const std::int64_t kNow = 1'800'000'000;  // 2027-01-15 08:00 UTC
// Seconds in a day. A case that gives no --expires expects kNow + 90 * kDay, so by default a
// release lasts 90 days from the test's own clock.
const std::int64_t kDay = 86400;

// The sequence is spliced in as raw text, so a case can hand ReleaseOf a sequence it cannot read,
// such as one of 20 digits. The product and channel here are the ones the cases expect to carry
// over when no option overrides them.
std::string OldManifest(const std::string& sequence) {
    return "[HTTP]\nMain=http://u.example/update/Main\n[Release]\nProduct=Old\nChannel=beta\nSequence=" + sequence +
           "\nExpires=2001-01-01T00:00:00Z\n";
}

}  // namespace

TEST(ReleaseOf, TheOptionsAndTheReplacedManifestMakeTheRelease) {
    // kTaken means a release is made. kWrongUse means an option's value does not parse. kRefused
    // means the values parse but cannot make a manifest.
    enum Outcome { kTaken, kWrongUse, kRefused };
    struct Case {
        const char* what;
        TReleaseOptions options;
        std::optional<std::string> oldSequence;  // the manifest replaced, none: no manifest there
        bool keepSequence;
        Outcome outcome;
        std::uint64_t sequence = 0;
        std::int64_t expires = 0;
        std::string product = "", channel = "";  // "": the build's
        std::string message = "";                // found in what is raised
    };
    // The sequence cases bound a sequence at 19 digits. 9999999999999999999 is taken as given, but
    // auto cannot add one to it. 18446744073709551615 fits an unsigned 64-bit value, yet it is
    // refused both as an option and when read from a replaced manifest.
    const Case cases[] = {
        {"nothing given, nothing replaced", {}, std::nullopt, false, kTaken, 1, kNow + 90 * kDay},
        {"auto: one above the replaced; its product and channel", {}, "41", false, kTaken, 42, kNow + 90 * kDay, "Old", "beta"},
        {"sign keeps the replaced sequence", {}, "41", true, kTaken, 41, kNow + 90 * kDay, "Old", "beta"},
        {"sign with nothing replaced starts at 1", {}, std::nullopt, true, kTaken, 1, kNow + 90 * kDay},
        {"a sequence given wins over keeping", {.Sequence = "7"}, "41", true, kTaken, 7, kNow + 90 * kDay, "Old", "beta"},
        {"a sequence of 19 digits", {.Sequence = "9999999999999999999"}, std::nullopt, false, kTaken,
         9999999999999999999u, kNow + 90 * kDay},
        {"a sequence of 20 digits", {.Sequence = "18446744073709551615"}, std::nullopt, false, kWrongUse, 0, 0, "", "",
         "--sequence takes a whole number or auto"},
        {"auto above the highest sequence a manifest can carry", {}, "9999999999999999999", false, kRefused, 0, 0, "",
         "", "cannot go higher"},
        {"a replaced manifest whose sequence cannot be read", {}, "18446744073709551615", false, kRefused, 0, 0, "", "",
         "the [Release] entry \"Sequence\" is not a whole number"},
        {"a negative sequence", {.Sequence = "-1"}, std::nullopt, false, kWrongUse, 0, 0, "", "", "not \"-1\""},
        {"days from now", {.Expires = "30d"}, std::nullopt, false, kTaken, 1, kNow + 30 * kDay},
        {"at most five digits of days", {.Expires = "99999d"}, std::nullopt, false, kTaken, 1, kNow + 99999 * kDay},
        {"six digits of days", {.Expires = "100000d"}, std::nullopt, false, kWrongUse, 0, 0, "", "",
         "--expires takes a number of days"},
        {"a date is its midnight UTC", {.Expires = "2027-03-01"}, std::nullopt, false, kTaken, 1, 1'803'859'200},
        {"a UTC time", {.Expires = "2027-01-15T08:00:01Z"}, std::nullopt, false, kTaken, 1, kNow + 1},
        {"a date that is none", {.Expires = "2027-02-29"}, std::nullopt, false, kWrongUse, 0, 0, "", "",
         "not \"2027-02-29\""},
        {"expiring now", {.Expires = "2027-01-15T08:00:00Z"}, std::nullopt, false, kRefused, 0, 0, "", "",
         "would have expired already (2027-01-15 08:00 UTC)"},
        {"no days at all", {.Expires = "0d"}, std::nullopt, false, kRefused, 0, 0, "", "", "expired already"},
        {"product and channel given win", {.Product = "Tool", .Channel = "nightly"}, "3", false, kTaken, 4,
         kNow + 90 * kDay, "Tool", "nightly"},
        {"a product with a blank at its end", {.Product = "Zelvor "}, std::nullopt, false, kRefused, 0, 0, "", "",
         "\"Zelvor \" cannot stand in [Release]"},
        {"an empty channel", {.Channel = ""}, std::nullopt, false, kRefused, 0, 0, "", "", "\"\" cannot stand"},
    };
    // Each case gets a fresh TempFolder, so no case sees the Update.ini written by another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        // With no oldSequence no Update.ini is written. ReleaseOf then finds no manifest to
        // replace and must start at sequence 1, with the build's product and channel.
        if (c.oldSequence) folder.write("Update.ini", OldManifest(*c.oldSequence));
        // Passing kNow as the clock fixes the moment that expiry is judged against. An expiry at
        // exactly kNow, or "0d", is refused, while kNow + 1 is taken.
        const auto release = [&] { return ReleaseOf(c.options, folder / "Update.ini", c.keepSequence, kNow); };
        try {
            const TRelease made = release();
            // A release made where a failure was expected ends the whole test here, because ASSERT
            // returns from the test body and the remaining cases do not run.
            ASSERT_EQ(c.outcome, kTaken);
            EXPECT_EQ(made.Sequence, c.sequence);
            EXPECT_EQ(made.Expires, c.expires);
            // An empty expected product stands for UpdateProduct, the build's own. The channel
            // check uses UpdateChannel the same way.
            EXPECT_EQ(made.Product, c.product.empty() ? std::string(UpdateProduct) : c.product);
            EXPECT_EQ(made.Channel, c.channel.empty() ? std::string(UpdateChannel) : c.channel);
        } catch (const EBadOptionValue& e) {
            EXPECT_EQ(c.outcome, kWrongUse) << e.what();
            // Only containment is checked, so a case's message can be a fragment of the text
            // raised, such as "cannot go higher".
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        } catch (const Exception& e) {
            EXPECT_EQ(c.outcome, kRefused) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Sections count as signed by their whole name, in any case, with blanks trimmed. Names that only
// start alike, such as [SHA256x], are kept. Lines before the first section are kept too.
TEST(WithoutSignedSections, KeepsEveryLineButTheSignedSectionsInTheFilesOwnLineEnd) {
    struct Case {
        const char* what;
        std::string text;
        std::string kept;
        std::string lineEnd;
    };
    // Kept lines keep their own ends. In the last case, "A=u\r\n" survives in a file whose first
    // line ends in "\n". Only a last line without an end gets lineEnd appended, as "x=1" gets
    // "\r\n" in the second case.
    const Case cases[] = {
        {"line feeds", "[HTTP]\nA=u\n[SHA256]\nA=d\n[Extra]\nx=1\n", "[HTTP]\nA=u\n[Extra]\nx=1\n", "\n"},
        {"CR LF, and a last line without its end", "[HTTP]\r\nA=u\r\n[Signature]\r\nEd25519=s\r\n[Extra]\r\nx=1",
         "[HTTP]\r\nA=u\r\n[Extra]\r\nx=1\r\n", "\r\n"},
        {"names in any case, blanks around them and in the brackets, comments in them",
         "[HTTP]\nA=u\n  [ release ]  \nProduct=p\n; dropped too\n[LENGTH]\nA=1\n[BlockLength]\nA=2\n[blocks]\nA=b\n",
         "[HTTP]\nA=u\n", "\n"},
        {"sections only named alike are kept", "[SHA256x]\nA=1\n[Signatures]\nB=2\n[Release.old]\nC=3\n",
         "[SHA256x]\nA=1\n[Signatures]\nB=2\n[Release.old]\nC=3\n", "\n"},
        {"the lines before the first section, and a signed section last", "; made by hand\n[HTTP]\nA=u\n[SHA256]\nA=d",
         "; made by hand\n[HTTP]\nA=u\n", "\n"},
        {"the first line's end decides", "[HTTP]\nA=u\r\n[SHA256]\r\nA=d\r\n", "[HTTP]\nA=u\r\n", "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // lineEnd is filled in by the call: it is set to the end of the text's first line,
        // whatever the later lines use.
        std::string lineEnd;
        EXPECT_EQ(WithoutSignedSections(c.text, lineEnd), c.kept);
        EXPECT_EQ(lineEnd, c.lineEnd);
    }
}
