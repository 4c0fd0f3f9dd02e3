// Console output: UTF-8 to UTF-16 conversion, chunking, CR LF; levelled messages with the
// threshold, the prefix and the truncation notice.
#include "firmware/console.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/sim/sim_firmware.h"

namespace {

using writes = std::vector<std::u16string>;

// Joins the writes in order, so that text can be compared without regard to where one write ends
// and the next begins.
std::u16string joined(const writes &chunks)
{
    std::u16string all;
    for (const std::u16string &chunk : chunks)
        all += chunk;
    return all;
}

// Sizes are in UTF-16 units, so a surrogate pair counts as 2.
std::vector<size_t> lengths(const writes &chunks)
{
    std::vector<size_t> result;
    for (const std::u16string &chunk : chunks)
        result.push_back(chunk.size());
    return result;
}

TEST(ConsoleWriteUtf8, ConvertsEachCharacterAndShowsMalformedBytesAsThemselves)
{
    // A universal character name cannot denote a surrogate, so the pairs are written as \x units.
    // U+1F600 less 0x10000 is 0xF600, whose upper ten bits give D83D and lower ten DE00. In the
    // bad-continuation row the literal is split because the hex escape would otherwise take in the
    // A.
    struct {
        const char *bytes;
        std::u16string units;
    } const cases[] = {
        {"a\nb", u"a\r\nb"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xEF\xBF\xBF", u"\uFFFF"},
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"\xF0\x9D\xA0\x80", u"\xD836\xDC00"},  // U+1D800
        {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},  // U+10FFFF, the highest
        {"\xC3" "A", u"\u00C3A"},               // bad continuation byte
        {"\xE0\x80\x80", u"\u00E0\u0080\u0080"},  // overlong
        {"\xC0\x80", u"\u00C0\u0080"},            // overlong NUL
        {"\xED\xA0\x80", u"\u00ED\u00A0\u0080"},  // a surrogate
        {"\xF4\x90\x80\x80", u"\u00F4\u0090\u0080\u0080"},  // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", u"\u00F8\u0088\u0080\u0080\u0080"},  // five leading ones
        {"\x80\xFF", u"\u0080\u00FF"},
        {"a\xC3", u"a\u00C3"},              // a lead byte right before the end
        {"\xE2\x82", u"\u00E2\u0082"},      // a sequence cut by the end
        {"\xE2\x82\xC3\xA9", u"\u00E2\u0082\u00E9"},  // the bytes behind a bad lead are read afresh
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        sim::sim_firmware firmware;
        console_write_utf8(c.bytes);
        // Each of these texts is short enough to go out in one piece, so exactly one write is
        // expected.
        EXPECT_EQ(firmware.console_writes(), writes{c.units});
    }
}

// A chunk goes out once it holds 126 units or more, and this is checked after a whole character is
// added. A character of two units can therefore bring it to 127, but is never divided. 200 line
// feeds become 400 units: three chunks of 126 and the remaining 22. Empty text causes no write at
// all.
TEST(ConsoleWriteUtf8, SendsChunksOfAtLeast126UnitsWithoutSplittingPairs)
{
    // One unit short of a full chunk, so the next character, if it takes two units, fills places
    // 126 and 127.
    const std::string x125(125, 'x');
    struct {
        const char *name;
        std::string bytes;
        std::vector<size_t> chunk_lengths;
        std::u16string units;
    } const cases[] = {
        {"empty", "", {}, u""},
        {"300 ASCII", std::string(300, 'x'), {126, 126, 48}, std::u16string(300, u'x')},
        {"126 ASCII", std::string(126, 'x'), {126}, std::u16string(126, u'x')},
        {"127 ASCII", std::string(127, 'x'), {126, 1}, std::u16string(127, u'x')},
        {"200 line feeds", std::string(200, '\n'), {126, 126, 126, 22}, [] {
             std::u16string units;
             for (int i = 0; i < 200; ++i)
                 units += u"\r\n";
             return units;
         }()},
        {"CR LF at the boundary", x125 + "\ny", {127, 1}, std::u16string(125, u'x') + u"\r\ny"},
        {"pair at the boundary", x125 + "\xF0\x9F\x98\x80y", {127, 1},
         std::u16string(125, u'x') + u"\xD83D\xDE00y"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::sim_firmware firmware;
        console_write_utf8(c.bytes.c_str());
        EXPECT_EQ(lengths(firmware.console_writes()), c.chunk_lengths);
        EXPECT_EQ(joined(firmware.console_writes()), c.units);
    }
}

TEST(ConsoleWriteUtf8, IgnoresOutputStringFailures)
{
    sim::sim_firmware firmware;
    // Starting with the first call, two calls fail.
    firmware.fail(sim::service::OutputString, EFI_DEVICE_ERROR, 1, 2);
    console_write_utf8(std::string(300, 'x').c_str());
    // The two refused chunks are not retried; the writer goes on with the third.
    EXPECT_EQ(firmware.calls(sim::service::OutputString), 3u);
    // 300 characters make chunks of 126, 126 and 48, so the last is the only one that arrives.
    EXPECT_EQ(firmware.console_writes(), writes{std::u16string(48, u'x')});
}

// Unlike console_write_utf8, this path adds no CR before the line feed and passes the firmware's
// status back to the caller.
TEST(ConsoleWriteUtf16, HandsTheTextOverAsItIsAndReturnsTheStatus)
{
    sim::sim_firmware firmware;
    EXPECT_EQ(console_write_utf16(u"a\nb"), efi_status(EFI_SUCCESS));
    firmware.fail(sim::service::OutputString, EFI_DEVICE_ERROR);
    EXPECT_EQ(console_write_utf16(u"c"), efi_status(EFI_DEVICE_ERROR));
    EXPECT_EQ(firmware.console_writes().front(), u"a\nb");
}

// A message is printed when its level is strictly below the threshold: level 0 is dropped at
// threshold 0 and printed at 1. A message without a level ignores the threshold and gets no
// prefix. The prefix is a write of its own, ahead of the text.
TEST(LogMessage, PrintsByLevelAgainstTheThreshold)
{
    struct {
        int32_t threshold;
        // An octal escape takes at most three digits, so "\0010zero" is byte 1, the level digit 0
        // and then the text.
        const char *format;
        writes expected;
        // Counts the message without mark, prefix or added CR: "Decompressing\n" gives 14. A
        // suppressed message gives 0.
        int32_t result;
    } const cases[] = {
        {5, LOG_INFO "Decompressing\n", {}, 0},
        {10, LOG_INFO "Decompressing\n", {u"EFI stub: ", u"Decompressing\r\n"}, 14},
        {5, LOG_ERROR "ERROR: x\n", {u"EFI stub: ", u"ERROR: x\r\n"}, 9},
        {5, LOG_WARNING "WARNING: y\n", {u"EFI stub: ", u"WARNING: y\r\n"}, 11},
        {3, LOG_ERROR "ERROR: x\n", {}, 0},
        {3, LOG_WARNING "WARNING: y\n", {}, 0},
        {3, "Mode 1\n", {u"Mode 1\r\n"}, 7},  // no level: always printed, no prefix
        {0, "Mode 1\n", {u"Mode 1\r\n"}, 7},
        {0, LOG_CONTINUE "more", {u"more"}, 4},  // continuation: no level, marks skipped
        {3, LOG_CONTINUE "more", {u"more"}, 4},
        {0, "\0010zero", {}, 0},
        {1, "\0010zero", {u"EFI stub: ", u"zero"}, 4},
        {8, "\0017seven", {u"EFI stub: ", u"seven"}, 5},
        {5, "\0019 nine", {u"\u00019 nine"}, 7},  // not a mark: printed whole, no prefix
    };
    for (const auto &c : cases) {
        // Steps over a leading byte 1, so that the trace stays readable.
        SCOPED_TRACE(testing::Message() << c.threshold << " " << c.format + (c.format[0] == 1));
        sim::sim_firmware firmware;
        // The threshold is a global, so each case sets its own.
        message_threshold = c.threshold;
        EXPECT_EQ(log_message(c.format), c.result);
        EXPECT_EQ(firmware.console_writes(), c.expected);
    }
}

TEST(LogMessage, FormatsItsArguments)
{
    sim::sim_firmware firmware;
    // The result is 51 because the level mark is not counted and the line feed counts once,
    // although CR LF is printed. The %ls argument is UTF-16 text.
    EXPECT_EQ(log_message(LOG_ERROR "ERROR: status 0x%lx, code %d, %ls\n", 0x800000000000000Eull, -3, u"\\initrd"),
              51);
    EXPECT_EQ(joined(firmware.console_writes()), u"EFI stub: ERROR: status 0x800000000000000e, code -3, \\initrd\r\n");
}

// The message buffer holds 255 bytes and the terminator; a longer text is cut there and
// followed by the notice, without prefix.
TEST(LogMessage, CutsTextsOf256BytesOrMore)
{
    // Exactly fills the buffer; one more byte causes the cut.
    const std::string a255(255, 'a');
    // The euro sign takes 3 bytes in UTF-8, which makes 257 in all. After 254 letters one byte is
    // free, so the sign is dropped whole and no partial sequence is printed.
    std::u16string a254_euro(254, u'a');
    a254_euro += u'\u20AC';
    const std::u16string notice = u"[Message truncated]\r\n";

    struct {
        const char *name;
        // The calls differ in their arguments, so each is wrapped and run only once the simulated
        // firmware exists.
        std::function<int32_t()> log;
        std::u16string printed;
        // A text that was cut returns -1 and not the number of bytes kept.
        int32_t result;
    } const cases[] = {
        {"255 bytes", [&] { return log_message(LOG_ERROR "%s", a255.c_str()); }, u"EFI stub: " + std::u16string(255, u'a'), 255},
        {"256 bytes", [&] { return log_message(LOG_ERROR "%sb", a255.c_str()); },
         u"EFI stub: " + std::u16string(255, u'a') + notice, -1},
        {"unmarked, wide field", [] { return log_message("%300d", 1); }, std::u16string(255, u' ') + notice, -1},
        {"a character that does not fit whole", [&] { return log_message(LOG_ERROR "%ls", a254_euro.c_str()); },
         u"EFI stub: " + std::u16string(254, u'a') + notice, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::sim_firmware firmware;
        EXPECT_EQ(c.log(), c.result);
        EXPECT_EQ(joined(firmware.console_writes()), c.printed);
        if (c.result < 0) {
            // The notice is a separate write and the last one.
            EXPECT_EQ(firmware.console_writes().back(), notice);
        }
    }
}

}  // namespace
