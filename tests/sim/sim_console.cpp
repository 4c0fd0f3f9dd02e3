// Simulated console output: every OutputString call's UTF-16 text is recorded; UTF-8 conversion
// helpers let tests match it as plain text.
#include "tests/sim/sim_state.h"

namespace sim {
namespace {

efi_status output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text)
{
    if (auto failure = enter(service::OutputString))
        return leave(service::OutputString, *failure);
    state &s = current();
    // A refused call, like one that is made to fail above, leaves no text in the record.
    if (self != &s.con_out || !text)
        return leave(service::OutputString, EFI_INVALID_PARAMETER);
    // The text is copied up to its NUL, so the caller may reuse its buffer afterwards.
    s.console.emplace_back(text);
    return leave(service::OutputString, EFI_SUCCESS);
}

// Encodes one code point in one to four bytes, with the length marked in the lead byte and six
// bits in each byte after it. U+20AC takes three bytes: E2 82 AC.
void append_utf8(std::string &out, uint32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

void install_console_services(state &s)
{
    // Standard output and standard error share one protocol object, so text written to either ends
    // up in the same record, in call order.
    s.con_out.OutputString = output_string;
    s.system.ConOut = &s.con_out;
    s.system.ConsoleOutHandle = &s.con_out;
    s.system.StdErr = &s.con_out;
    s.system.StandardErrorHandle = &s.con_out;
}

// Lone surrogates become U+FFFD, so any recorded text converts.
std::string to_utf8(const std::u16string &utf16)
{
    std::string out;
    for (size_t i = 0; i < utf16.size(); i++) {
        uint32_t unit = utf16[i];
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] < 0xE000) {
            // Each half of a pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600. The extra increment below steps over the low half.
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
            i++;
        } else if (unit >= 0xD800 && unit < 0xE000) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

// Well-formed UTF-8 only (test input); a stray byte passes through as its own value.
std::u16string to_utf16(const std::string &utf8)
{
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        auto byte = static_cast<uint8_t>(utf8[i]);
        uint32_t code = byte;
        size_t length = 1;
        // The bounds tests keep the continuation loop from reading past the end of the string.
        if (byte >= 0xF0 && i + 3 < utf8.size())
            code = byte & 0x07, length = 4;
        else if (byte >= 0xE0 && i + 2 < utf8.size())
            code = byte & 0x0F, length = 3;
        else if (byte >= 0xC0 && i + 1 < utf8.size())
            code = byte & 0x1F, length = 2;
        if (length > 1)
            for (size_t k = 1; k < length; k++)
                code = (code << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
        if (code >= 0x10000) {
            // The reverse of the pairing in to_utf8: 0x1F600 becomes 0xF600, whose top ten bits,
            // 0x3D, and low ten bits, 0x200, give D83D DE00.
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
        i += length;
    }
    return out;
}

const std::vector<std::u16string> &sim_firmware::console_writes() const { return state_->console; }

std::string sim_firmware::console_text() const
{
    std::string text;
    // Writes are joined without separators, so a test can match text that was printed in pieces.
    // Each is converted alone, so a surrogate pair split over two writes becomes two U+FFFD.
    for (const std::u16string &write : state_->console)
        text += to_utf8(write);
    return text;
}

void sim_firmware::clear_console() { state_->console.clear(); }

}  // namespace sim
