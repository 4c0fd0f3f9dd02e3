// Every GUID the UEFI definitions carry, checked against its registry text form: the hand-made
// split into Data1..Data4 is where a byte goes wrong. Including every header here also compiles
// the layout checks of the ones no product source uses yet.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "firmware/kernel_tables.h"
#include "uefi/config_table_guids.h"
#include "uefi/console.h"
#include "uefi/device_path.h"
#include "uefi/file_system.h"
#include "uefi/graphics_output.h"
#include "uefi/load_file2.h"
#include "uefi/loaded_image.h"
#include "uefi/memory_attribute.h"
#include "uefi/pci_io.h"
#include "uefi/rng.h"
#include "uefi/smbios.h"
#include "uefi/tables.h"
#include "uefi/tcg.h"
#include "uefi/types.h"
#include "uefi/variables.h"

namespace {

// "aabbccdd-eeff-0011-2233-445566778899": the first three groups are numbers (stored
// little-endian), the last two are the bytes of Data4 in order.
EFI_GUID guid_from_text(const std::string &text)
{
    // Zeros to start with, so that a text which matches only in part leaves defined values in the
    // fields that were not reached.
    unsigned data1 = 0, data2 = 0, data3 = 0, b[8] = {};
    // The widths do the splitting: the last two groups have no separators between their bytes, so
    // each %2x takes one pair of digits. "5b1b31a1-9562-11d2-8e3f-00a0c969723b" gives data1
    // 0x5b1b31a1, data2 0x9562, data3 0x11d2 and b = 8e 3f 00 a0 c9 69 72 3b.
    int fields = std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &data1, &data2, &data3, &b[0],
                             &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]);
    // Three numbers and eight bytes make 11. This is an EXPECT because an ASSERT can't be used in
    // a function that returns a value; a malformed text is reported here and the partly filled
    // GUID is still returned.
    EXPECT_EQ(fields, 11) << text;
    // The casts lose nothing, since %4x reads at most four hex digits. On a little-endian machine
    // 0x5b1b31a1 lies in memory as a1 31 1b 5b, while Data4 keeps the order of the text.
    EFI_GUID guid = {data1, static_cast<UINT16>(data2), static_cast<UINT16>(data3), {}};
    for (int i = 0; i < 8; i++)
        guid.Data4[i] = static_cast<UINT8>(b[i]);
    return guid;
}

TEST(UefiGuids, MatchTheirTextForm)
{
    // Each row sets a constant from the headers against a text written out separately, so a slip
    // on either side shows as a mismatch. A GUID is checked only if it has a row, so a new
    // definition needs one here.
    struct row {
        const char *name;
        EFI_GUID guid;
        const char *text;
    } rows[] = {
        {"loaded image", EFI_LOADED_IMAGE_PROTOCOL::guid, "5b1b31a1-9562-11d2-8e3f-00a0c969723b"},
        {"device path", EFI_DEVICE_PATH_PROTOCOL::guid, "09576e91-6d3f-11d2-8e39-00a0c969723b"},
        {"device path from text", EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL::guid, "05c99a21-c70f-4ad2-8a5f-35df3343f51e"},
        {"simple file system", EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, "964e5b22-6459-11d2-8e39-00a0c969723b"},
        {"file information", EFI_FILE_INFO_ID, "09576e92-6d3f-11d2-8e39-00a0c969723b"},
        {"load file 2", EFI_LOAD_FILE2_PROTOCOL::guid, "4006c0c1-fcb3-403e-996d-4a6c8724e06d"},
        {"graphics output", EFI_GRAPHICS_OUTPUT_PROTOCOL::guid, "9042a9de-23dc-4a38-96fb-7aded080516a"},
        {"EDID active", EFI_EDID_ACTIVE_PROTOCOL::guid, "bd8c1056-9f36-44ec-92a8-a6337f817986"},
        {"EDID discovered", EFI_EDID_DISCOVERED_PROTOCOL::guid, "1c0c34f6-d380-41fa-a049-8ad06c1a66aa"},
        {"console-out marker", CONSOLE_OUT_DEVICE_MARKER::guid, "d3b36f2c-d551-11d4-9a46-0090273fc14d"},
        {"PCI I/O", EFI_PCI_IO_PROTOCOL::guid, "4cf5b200-68b8-4ca5-9eec-b23e3f50029a"},
        {"SMBIOS", EFI_SMBIOS_PROTOCOL::guid, "03583ff6-cb36-4940-947e-b9b39f4afaf7"},
        {"RNG", EFI_RNG_PROTOCOL::guid, "3152bca5-eade-433d-862e-c01cdc291f44"},
        {"RNG raw algorithm", EFI_RNG_ALGORITHM_RAW, "e43176d7-b6e8-4827-b784-7ffdc4b68561"},
        {"memory attribute", EFI_MEMORY_ATTRIBUTE_PROTOCOL::guid, "f4560cf6-40ec-4b4a-a192-bf1d57d0b189"},
        {"TCG2", EFI_TCG2_PROTOCOL::guid, "607f766c-7455-42be-930b-e4d76db2720f"},
        {"CC measurement", EFI_CC_MEASUREMENT_PROTOCOL::guid, "96751a3d-72f4-41a6-a794-ed5d0e67ae6b"},
        {"TCG2 final events", EFI_TCG2_FINAL_EVENTS_TABLE_GUID, "1e2ed096-30e2-4254-bd89-863bbef82325"},
        {"CC final events", EFI_CC_FINAL_EVENTS_TABLE_GUID, "dd4a4648-2de7-4665-964d-21d9ef5fb446"},
        {"global variable", EFI_GLOBAL_VARIABLE, "8be4df61-93ca-11d2-aa0d-00e098032b8c"},
        {"MOK variable vendor", MOK_VARIABLE_VENDOR_GUID, "605dab50-e046-4300-abb6-3dd810dd8b23"},
        {"device tree table", EFI_DTB_TABLE_GUID, "b1b621d5-f19c-41a5-830b-d9152c69aae0"},
        {"runtime properties table", EFI_RT_PROPERTIES_TABLE_GUID, "eb66918a-7eef-402a-842e-931d21c38ae9"},
        {"exit memory map", QUARN_EFI_EXIT_MMAP_GUID, "800f683f-d08b-423a-a293-965c3c6fe2b4"},
        {"memory reservation", QUARN_EFI_MEMRESERVE_ENTRY_GUID, "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"},
    };
    for (const row &r : rows) {
        // The comparison below yields just true or false, so this name is what tells which row
        // failed. The loop goes on after a mismatch, and one run reports all the wrong rows.
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(guid_equal(r.guid, guid_from_text(r.text)));
    }
}

}  // namespace
