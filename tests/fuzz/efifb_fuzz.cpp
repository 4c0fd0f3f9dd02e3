// Fuzzes the graphics request parser with any option text: it must stay inside the text and
// leave a request of a known kind.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "features/efifb_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exactly sized copy, so that a read past the terminator is caught.
    std::vector<char> text(data, data + size);
    text.push_back(0);
    efifb_request = {};
    parse_efifb_option(text.data());
    if (efifb_request.kind > EFIFB_LIST)
        abort();
    return 0;
}
