// The automation layer without a spreadsheet: how calls reach an object, the
// registry, and which cell texts count as numbers.
#include <gtest/gtest.h>

#include <vector>

#include "platform/automation/automation.h"
#include "platform/automation/cell_text.h"
#include "platform/db/valuetext.h"
#include "platform/automation/dispatch.h"
#include "platform/exceptions.h"

namespace {

// Records what arrives; member "Echo" answers with its first argument.
class Recorder : public TableDispatch {
public:
    Recorder() : TableDispatch(kMembers) {}
    struct Call {
        int id;
        unsigned flags;
        std::vector<Variant> args;
    };
    std::vector<Call> calls;
    int lookups = 0;

    // Counts the lookup before delegating, so a name the table refuses is counted too.
    int GetIDOfName(std::string_view name) override
    {
        ++lookups;
        return TableDispatch::GetIDOfName(name);
    }
    // The span only views the caller's arguments, so they are copied into the record; an argument
    // passed by reference is still marked as such in the copy. Without arguments the answer is an
    // empty Variant, which keeps args[0] from being read out of an empty span.
    Variant Invoke(int id, unsigned flags, std::span<const Variant> args) override
    {
        calls.push_back({id, flags, {args.begin(), args.end()}});
        return args.empty() ? Variant() : args[0];
    }

private:
    static constexpr DispatchMember kMembers[] = {{"Echo", 7}, {"Cells", 8}};
};

TEST(Automation, CallFormsReachTheObjectWithTheirFlagsAndArguments)
{
    auto recorder = std::make_shared<Recorder>();
    // The test and the Variant share the recorder, so what it recorded can be read after the
    // calls.
    Variant obj{std::shared_ptr<AutomationObject>(recorder)};
    std::int32_t row = 2;
    Variant byRef = ByRef(row);

    obj.Call("echo");
    obj.CallGet("ECHO");
    obj.Put("Cells", {1, 3}, "name");
    row = 5; // by reference: read when the call is made
    // The recorder echoes its first argument, here the reference itself, so AsInteger sees row as
    // it is now: 5, not the 2 it held when ByRef was made.
    EXPECT_EQ(obj.Get("cells", {byRef, 4}).AsInteger(), 5);
    obj.Put("Echo", true);

    // Stops the test on a wrong count, as the lines below index into the list.
    ASSERT_EQ(recorder->calls.size(), 5u);
    EXPECT_EQ(recorder->lookups, 5); // looked up anew for every call
    EXPECT_EQ(recorder->calls[0].flags, unsigned(DispatchMethod));
    // A call whose result is used leaves open whether the name is a method or a property, so both
    // bits arrive together.
    EXPECT_EQ(recorder->calls[1].flags, unsigned(DispatchMethod | DispatchPropertyGet));
    const auto& put = recorder->calls[2];
    EXPECT_EQ(put.id, 8);
    EXPECT_EQ(put.flags, unsigned(DispatchPropertyPut));
    ASSERT_EQ(put.args.size(), 3u); // the value comes last
    EXPECT_EQ(put.args[0].AsInteger(), 1);
    EXPECT_EQ(put.args[1].AsInteger(), 3);
    EXPECT_EQ(put.args[2].AsString(), "name");
    EXPECT_TRUE(recorder->calls[3].args[0].IsByRef());
    EXPECT_EQ(recorder->calls[3].flags, unsigned(DispatchPropertyGet));
    EXPECT_EQ(recorder->calls[4].args.size(), 1u);
    EXPECT_TRUE(recorder->calls[4].args[0].AsBoolean());

    // The name fails at the lookup, so Invoke is not reached and the list still holds five calls
    // afterwards.
    try {
        obj.Call("Nothing");
        FAIL() << "unknown member accepted";
    } catch (const EOleException& e) {
        EXPECT_EQ(e.Message(), "Unknown name.");
    }
    EXPECT_EQ(recorder->calls.size(), 5u);
}

TEST(Automation, CallsOnAVariantWithoutObjectFail)
{
    for (const Variant& v : {Variant(), Variant(3), Variant("text")}) EXPECT_THROW(v.Call("Add"), EOleError);
}

TEST(Automation, UnknownProgIdIsAnInvalidClassString)
{
    // Names are matched whole: neither the bare "Excel" nor a version suffix is accepted.
    for (const char* progid : {"Word.Application", "", "Excel", "Excel.Application.8"}) {
        try {
            CreateOleObject(progid);
            FAIL() << progid;
        } catch (const EOleSysError& e) {
            EXPECT_EQ(e.ClassName(), "EOleSysError");
            EXPECT_EQ(e.Message(), "Invalid class string") << progid;
        }
    }
}

TEST(CellText, PlainNumbersInTheLocalesNotation)
{
    // An empty number means that the text is refused as a number and has to stay text.
    struct Case {
        const char* text;
        const char* point;
        std::optional<double> number;
    };
    // Fifteen digits pass and sixteen do not: a double keeps any 15 significant decimal digits,
    // but not any 16. The literal with the two-byte point is split in two since a hex escape takes
    // in every hex digit that follows, so "\xAB5" would be one escape.
    const Case cases[] = {
        {"42", ".", 42},
        {"-3.25", ".", -3.25},
        {"0", ".", 0},
        {"0.5", ".", 0.5},
        {"1,5", ",", 1.5},
        {"-1,5E-5", ",", -1.5e-5},
        {"1E15", ".", 1e15},
        {"123456789012345", ".", 123456789012345.0},
        {"0.000000000000000001", ".", 1e-18},
        {"1.5", ",", std::nullopt}, // not this locale's point
        {"1,5", ".", std::nullopt},
        {"1\xD9\xAB"
         "5",
         "\xD9\xAB", 1.5}, // a point of two bytes
        {"", ".", std::nullopt},
        {"-", ".", std::nullopt},
        {"+1", ".", std::nullopt},
        {"=1+1", ".", std::nullopt},
        {" 5", ".", std::nullopt},
        {"5 ", ".", std::nullopt},
        {"1 000", ".", std::nullopt},
        {"007", ".", std::nullopt}, // leading zeros would be lost
        {"-01", ".", std::nullopt},
        {".5", ".", std::nullopt},
        {"5.", ".", std::nullopt},
        {"1E", ".", std::nullopt},
        {"1E400", ".", std::nullopt},            // no double holds it
        {"1234567890123456", ".", std::nullopt}, // digits a double would lose
        {"9223372036854775807", ".", std::nullopt},
        {"0x10", ".", std::nullopt},
        {"inf", ".", std::nullopt},
        {"1.5.5", ".", std::nullopt},
    };
    // Optionals compare equal when both are empty or both hold the same value, so refusals and
    // numbers need one check.
    for (const auto& c : cases) EXPECT_EQ(PlainNumber(c.text, c.point), c.number) << c.text << " with " << c.point;
}

TEST(CellText, DatesAndTimesReadAsTheGridWritesThem)
{
    using K = DateTimeKind;
    const ValueFormat us = ValueFormat::Make(".", "%m/%d/%y", "%H:%M:%S"); // the C locale's, four-digit year
    const ValueFormat de = ValueFormat::Make(",", "%d.%m.%Y", "%T");
    const ValueFormat ampm = ValueFormat::Make(".", "%m/%d/%Y", "%r"); // the C locale's %r: "%I:%M:%S %p"
    const ValueFormat named = ValueFormat::Make(".", "%d %b %Y", "%H:%M:%S");
    struct Case {
        const char* text;
        const ValueFormat* f;
        std::optional<K> kind;
        // Days since 12/30/1899, with the time of day as the fraction; not looked at when kind is
        // empty.
        double serial;
    };
    // 13:30:15 is 48615 of a day's 86400 seconds, about 0.562674.
    const double half = 0.5, late = (13 * 3600 + 30 * 60 + 15) / 86400.0;
    const Case cases[] = {
        {"04/12/1961", &us, K::Date, 22383},
        {"12/31/1899", &us, K::Date, 1},
        {"12/30/1899", &us, K::Date, 0},
        {"10/15/1582", &us, K::Date, -115858},
        {"10/14/1582", &us, std::nullopt, 0}, // the sheet's Julian days
        {"01/01/0001", &us, std::nullopt, 0},
        {"02/29/2024", &us, K::Date, 45351},
        {"02/29/2024 13:30:15", &us, K::DateTime, 45351 + late},
        {"13:30:15", &us, K::Time, late},
        {"00:00:00", &us, K::Time, 0},
        {"12.04.1961", &de, K::Date, 22383},
        {"12.04.1961 12:00:00", &de, K::DateTime, 22383 + half},
        {"04/12/1961 01:30:15 PM", &ampm, K::DateTime, 22383 + late},
        {"12:00:00 AM", &ampm, K::Time, 0},
        {"12:00:00 PM", &ampm, K::Time, half},
        // Anything else stays text.
        {"02/30/2023", &us, std::nullopt, 0},
        {"13/01/2020", &us, std::nullopt, 0},
        {"4/12/1961", &us, std::nullopt, 0},
        {"04/12/61", &us, std::nullopt, 0},
        {"04/12/1961 ", &us, std::nullopt, 0},
        {"04/12/1961  13:30:15", &us, std::nullopt, 0},
        {"24:00:00", &us, std::nullopt, 0},
        {"13:30", &us, std::nullopt, 0},
        {"04-12-1961", &us, std::nullopt, 0},
        {"04/12/1961", &de, std::nullopt, 0},
        {"13:30:15 PM", &ampm, std::nullopt, 0},
        {"00:30:15 AM", &ampm, std::nullopt, 0},
        {"12 Apr 1961", &named, std::nullopt, 0}, // names the sheet may not read alike
        {"", &us, std::nullopt, 0},
        {"=1+1", &us, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto got = DateTimeValue(c.text, *c.f);
        // Past this line either both are empty or both are set, so *c.kind below is not taken from
        // an empty optional.
        ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->kind, *c.kind) << c.text;
            // A billionth of a day is under a tenth of a millisecond: room for rounding in the
            // fraction, none for a wrong second.
            EXPECT_NEAR(got->serial, c.serial, 1e-9) << c.text;
        }
    }
    // The backslashes make each separator a literal character of the code; C++ needs them doubled.
    // The %y pattern gives a four-digit year here too.
    EXPECT_EQ(DateTimeFormatCode(K::DateTime, us), "MM\\/DD\\/YYYY\\ HH\\:MM\\:SS");
    EXPECT_EQ(DateTimeFormatCode(K::Time, ampm), "HH\\:MM\\:SS\\ AM/PM");
    EXPECT_EQ(DateTimeFormatCode(K::Date, named), "");
}

} // namespace
