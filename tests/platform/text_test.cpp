// The text edge, line ends, the failure texts and the default handler's rule.
#include <cerrno>
#include <clocale>

#include <gtest/gtest.h>

#include "platform/default_handler.h"
#include "platform/exceptions.h"
#include "support/scripted_dialogs.h"
#include "platform/qt_text.h"
#include "platform/text.h"

// Checks the platform's text helpers and failure texts against tables of literal inputs and
// expected strings. The text tests send bytes to the widget string type and back, normalise line
// breaks, trim, and change case under a locale set for the test. The failure tests build
// exceptions directly or from an errno and compare class name, message and code. The last test
// lets scripted dialogs record what the error report and the default handler show, so their text,
// caption and icon can be compared.
TEST(TextEdge, BytesComeBackUnchangedThroughTheWidgetText)
{
    // clang-format off
    const std::string cases[] = {
        "", "plain", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", // valid UTF-8 (Cyrillic)
        "\xcf\xf0\xe8\xe2\xe5\xf2",                                      // Windows-1251 bytes, not UTF-8
        "a\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf0\x9f\x98\x80 emoji", std::string("nul\0in", 6),
        "\xc0\xaf", // an overlong form stays bytes
        "\xef\xbb\xbf" "byte order mark first", "\xef\xbb\xbf",
    };
    // clang-format on
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes);
        // Holds for ill-formed input too: a cut-off sequence, an encoded surrogate, a value above
        // U+10FFFF. A leading byte order mark must not be swallowed, nor the text end at an
        // embedded NUL.
        EXPECT_EQ(FromQ(ToQ(bytes)), bytes);
    }
    EXPECT_EQ(ToQ("\xcf").size(), 1); // one escaped byte is one character
}

TEST(TextEdge, LineEnds)
{
    // clang-format off
    struct Case {
        const char* in;
        const char* breaks;  // CrLfLineBreaks
        const char* lines;   // EachLineEndsInCrLf
    } cases[] = {
        {"", "", ""},
        {"a", "a", "a\r\n"},
        {"a\r\nb", "a\r\nb", "a\r\nb\r\n"},
        {"a\nb\n", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"a\rb", "a\r\nb", "a\r\nb\r\n"},
        {"a\n\rb", "a\r\n\r\nb", "a\r\n\r\nb\r\n"},
        {"\r\n\r\n", "\r\n\r\n", "\r\n\r\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Only CR followed by LF counts as one break. In "a\n\rb" the order is reversed, so it
        // yields two.
        EXPECT_EQ(CrLfLineBreaks(c.in), c.breaks);
        // Adds an ending only where the last line lacks one: "a" gains CR LF, "a\nb\n" gains no
        // third line, and empty text stays empty.
        EXPECT_EQ(EachLineEndsInCrLf(c.in), c.lines);
    }
}

TEST(TextEdge, TrimmedKeepsBytesAbove127AndUpperCaseFollowsTheLocale)
{
    // The trailing control byte 0x01 goes along with the blanks; the inner space stays.
    EXPECT_EQ(Trimmed(" \t\r\n x y \x01"), "x y");
    EXPECT_EQ(Trimmed("\xa0x\xa0"), "\xa0x\xa0");
    EXPECT_EQ(Trimmed("   "), "");
    const char* old = std::setlocale(LC_CTYPE, nullptr);
    // Copied because a later setlocale call may overwrite the string it returned.
    const std::string saved = old ? old : "C";
    // A null result means the locale is not available and nothing changed, so these checks are
    // skipped.
    if (std::setlocale(LC_CTYPE, "C.UTF-8")) {
        EXPECT_EQ(AnsiUpperCase("srv\xd0\xb1\xd0\xb4"), "SRV\xd0\x91\xd0\x94"); // бд -> БД
        // The literal is split because a hex escape would otherwise take the following 'b' as
        // another digit.
        EXPECT_EQ(AnsiUpperCase("a\xff"
                                "b"),
                  "A\xff"
                  "B"); // unreadable byte kept
    }
    // The locale is process-wide, so later tests would inherit the change.
    std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(Failures, TypeNamesAndRuntimeCodes)
{
    EXPECT_EQ(EDBEngineError("x").ClassName(), "EDBEngineError");
    EXPECT_EQ(ENoResultSet("x").ClassName(), "ENoResultSet");
    EXPECT_EQ(EOleSysError("x").ClassName(), "EOleSysError");
    // clang-format off
    struct Case {
        int code;
        const char* message;
    } cases[] = {{2, "File not found"},      {3, "Invalid filename"},        {4, "Too many open files"},
                 {5, "File access denied"},  {100, "Read beyond end of file"}, {101, "Disk full"},
                 {106, "Invalid numeric input"}, {32, "I/O error 32"}};
    // clang-format on
    for (const auto& c : cases) {
        EInOutError e(c.code);
        EXPECT_EQ(e.ClassName(), "EInOutError");
        // Code 32 has no text of its own here and falls back to the number.
        EXPECT_EQ(e.Message(), c.message);
        EXPECT_EQ(e.ErrorCode(), c.code);
    }
    EXPECT_EQ(Format("Cannot connect to database '%s'", {"demo"}), "Cannot connect to database 'demo'");
}

// A system call's failure names the table's cause where there is one and
// its code otherwise; an errno whose number is a code of the table never
// reads as that code's cause.
TEST(Failures, SystemFailuresReadAsTheRuntimesCodes)
{
    // clang-format off
    struct Case {
        int err;
        // On Linux EIO is 5, EINTR 4, ENETDOWN 100 and EISCONN 106, all codes with another meaning
        // in the table, so they map to 31 or 59. ELOOP (40) and EXDEV (18) clash with nothing and
        // keep their number.
        int code;
        const char* message;
    } cases[] = {
        {ENOENT, 2, "File not found"},       {ENAMETOOLONG, 3, "Invalid filename"}, {ENOTDIR, 3, "Invalid filename"},
        {EMFILE, 4, "Too many open files"},  {EACCES, 5, "File access denied"},     {EROFS, 5, "File access denied"},
        {ENOSPC, 101, "Disk full"},          {EDQUOT, 101, "Disk full"},            {EFBIG, 101, "Disk full"},
        {EIO, 31, "I/O error 31"},           {EINTR, 31, "I/O error 31"},           {ENETDOWN, 59, "I/O error 59"},
        {EISCONN, 59, "I/O error 59"},       {ELOOP, 40, "I/O error 40"},           {EXDEV, 18, "I/O error 18"},
    };
    // clang-format on
    for (const auto& c : cases) {
        const EInOutError e = EInOutError::FromErrno(c.err);
        EXPECT_EQ(e.ErrorCode(), c.code) << c.err;
        EXPECT_EQ(e.Message(), c.message) << c.err;
    }
}

TEST(Failures, ErrorReportAndDefaultHandler)
{
    ScopedScriptedDialogs dialogs;
    ShowErrorReport(EInOutError(5));
    ShowErrorReport(EDBEngineError("Invalid object name 'x'."));
    ASSERT_EQ(dialogs->shown.size(), 2u);
    EXPECT_EQ(dialogs->shown[0].text, "EInOutError: File access denied.");
    EXPECT_EQ(dialogs->shown[0].caption, "Error");
    EXPECT_EQ(dialogs->shown[0].icon, MsgIcon::Error);
    // The report appends its full stop unconditionally, hence two here, unlike DefaultHandlerText
    // below.
    EXPECT_EQ(dialogs->shown[1].text, "EDBEngineError: Invalid object name 'x'..");

    // A full stop is added when the last byte is above '.'.
    // clang-format off
    struct Case {
        const char* message;
        // '?' (0x3F) and '1' (0x31) lie above '.' (0x2E) and gain a stop; '!' (0x21) and ')'
        // (0x29) lie below and do not.
        const char* shown;
    } cases[] = {{"Disk full", "Disk full."}, {"done.", "done."}, {"what?", "what?."},
                 {"so!", "so!"},              {"", ""},          {"x 1", "x 1."}, {"(a)", "(a)"}};
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(DefaultHandlerText(c.message), c.shown) << c.message;

    dialogs->Clear();
    TApplication::HandleException(EOleException("Unknown name"));
    ASSERT_EQ(dialogs->shown.size(), 1u);
    // Unlike the error report, the handler shows no class name.
    EXPECT_EQ(dialogs->shown[0].text, "Unknown name.");
    EXPECT_EQ(dialogs->shown[0].caption, "Velmora");
    EXPECT_EQ(dialogs->shown[0].icon, MsgIcon::Error);
}
