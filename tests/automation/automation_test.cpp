// The automation layer without a spreadsheet: how calls reach an object, the
// registry, and which cell texts count as numbers.
#include <gtest/gtest.h>

#include <vector>

#include "platform/automation/automation.h"
#include "platform/automation/cell_text.h"
#include "platform/automation/dispatch.h"
#include "platform/exceptions.h"

namespace {

// Records what arrives; member "Echo" answers with its first argument.
class Recorder : public TableDispatch {
public:
    // kMembers is static, so the base can take it before this object's own members exist.
    Recorder() : TableDispatch(kMembers) {}
    struct Call {
        int id;
        unsigned flags;
        std::vector<Variant> args;
    };
    std::vector<Call> calls;
    int lookups = 0;

    int GetIDOfName(std::string_view name) override
    {
        // Counted before the lookup, so a name that is not found counts as well.
        ++lookups;
        return TableDispatch::GetIDOfName(name);
    }
    Variant Invoke(int id, unsigned flags, std::span<const Variant> args) override
    {
        // The span only views the caller's arguments, so they are copied to be there when the test
        // looks at them after the call.
        calls.push_back({id, flags, {args.begin(), args.end()}});
        return args.empty() ? Variant() : args[0];
    }

private:
    // The ids differ from the positions in the table, so a position passed on in place of an id
    // would show: "Cells" must arrive as 8, not 1.
    static constexpr DispatchMember kMembers[] = {{"Echo", 7}, {"Cells", 8}};
};

TEST(Automation, CallFormsReachTheObjectWithTheirFlagsAndArguments)
{
    // The test keeps its own typed pointer to the object that obj holds, to read the records while
    // calls go through obj.
    auto recorder = std::make_shared<Recorder>();
    Variant obj{std::shared_ptr<AutomationObject>(recorder)};
    std::int32_t row = 2;
    // Refers to row instead of holding its value, so row has to outlive it.
    Variant byRef = ByRef(row);

    obj.Call("echo");
    obj.CallGet("ECHO");
    obj.Put("Cells", {1, 3}, "name");
    row = 5; // by reference: read when the call is made
    // Recorder answers with its first argument, here the reference. The result is therefore row's
    // value at the call, 5, and not the 2 it had when byRef was made.
    EXPECT_EQ(obj.Get("cells", {byRef, 4}).AsInteger(), 5);
    obj.Put("Echo", true);

    ASSERT_EQ(recorder->calls.size(), 5u);
    EXPECT_EQ(recorder->lookups, 5); // looked up anew for every call
    EXPECT_EQ(recorder->calls[0].flags, unsigned(DispatchMethod));
    // CallGet leaves open whether the member is a method or a property, so both flags must arrive
    // together; Call sends the method flag alone.
    EXPECT_EQ(recorder->calls[1].flags, unsigned(DispatchMethod | DispatchPropertyGet));
    const auto& put = recorder->calls[2];
    EXPECT_EQ(put.id, 8);
    EXPECT_EQ(put.flags, unsigned(DispatchPropertyPut));
    ASSERT_EQ(put.args.size(), 3u); // the value comes last
    EXPECT_EQ(put.args[0].AsInteger(), 1);
    EXPECT_EQ(put.args[1].AsInteger(), 3);
    EXPECT_EQ(put.args[2].AsString(), "name");
    // The reference itself must reach the object, not a value read from it on the way.
    EXPECT_TRUE(recorder->calls[3].args[0].IsByRef());
    EXPECT_EQ(recorder->calls[3].flags, unsigned(DispatchPropertyGet));
    EXPECT_EQ(recorder->calls[4].args.size(), 1u);
    EXPECT_TRUE(recorder->calls[4].args[0].AsBoolean());

    try {
        // The name has no id, so the call must fail before Invoke. The count of 5 checked after
        // the catch shows that nothing was recorded.
        obj.Call("Nothing");
        FAIL() << "unknown member accepted";
    } catch (const EOleException& e) {
        EXPECT_EQ(e.Message(), "Unknown name.");
    }
    EXPECT_EQ(recorder->calls.size(), 5u);
}

TEST(Automation, CallsOnAVariantWithoutObjectFail)
{
    // An empty value, a number and a text: none of them holds an object to call.
    for (const Variant& v : {Variant(), Variant(3), Variant("text")})
        EXPECT_THROW(v.Call("Add"), EOleError);
}

TEST(Automation, UnknownProgIdIsAnInvalidClassString)
{
    // Near misses must fail as well: "Excel" is only the start of the name, and
    // "Excel.Application.8" goes on past it.
    for (const char* progid : {"Word.Application", "", "Excel", "Excel.Application.8"}) {
        try {
            CreateOleObject(progid);
            // Reached only when the object was created. FAIL then leaves the test, so the ids
            // after this one are not tried.
            FAIL() << progid;
        } catch (const EOleSysError& e) {
            EXPECT_EQ(e.ClassName(), "EOleSysError");
            EXPECT_EQ(e.Message(), "Invalid class string") << progid;
        }
    }
}

TEST(CellText, PlainNumbersInTheLocalesNotation)
{
    struct Case {
        const char* text;
        const char* point;
        std::optional<double> number;
    };
    // Fifteen digits pass and sixteen do not. The literal with the point of two bytes is split
    // before its 5, because a hex escape takes in every hex digit that follows and would swallow
    // it.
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
        {"1.5", ",", std::nullopt},       // not this locale's point
        {"1,5", ".", std::nullopt},
        {"1\xD9\xAB" "5", "\xD9\xAB", 1.5}, // a point of two bytes
        {"", ".", std::nullopt},
        {"-", ".", std::nullopt},
        {"+1", ".", std::nullopt},
        {"=1+1", ".", std::nullopt},
        {" 5", ".", std::nullopt},
        {"5 ", ".", std::nullopt},
        {"1 000", ".", std::nullopt},
        {"007", ".", std::nullopt},       // leading zeros would be lost
        {"-01", ".", std::nullopt},
        {".5", ".", std::nullopt},
        {"5.", ".", std::nullopt},
        {"1E", ".", std::nullopt},
        {"1E400", ".", std::nullopt},     // no double holds it
        {"1234567890123456", ".", std::nullopt}, // digits a double would lose
        {"9223372036854775807", ".", std::nullopt},
        {"0x10", ".", std::nullopt},
        {"inf", ".", std::nullopt},
        {"1.5.5", ".", std::nullopt},
    };
    // Whole optionals are compared, so a refused text must give no value at all; a 0 in its place
    // would fail.
    for (const auto& c : cases)
        EXPECT_EQ(PlainNumber(c.text, c.point), c.number) << c.text << " with " << c.point;
}

} // namespace
