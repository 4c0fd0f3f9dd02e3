// The simulated firmware behaves as the product's tests rely on: real allocation semantics,
// a ledger, map keys, table and exit rules, events, and fault injection.
#include "tests/sim/sim_firmware.h"

#include <gtest/gtest.h>

#include <cstring>

#include "firmware/kernel_tables.h"
#include "firmware/system_table.h"
#include "uefi/config_table_guids.h"

namespace {

using sim::service;
using sim::sim_firmware;

constexpr uint64_t page = EFI_PAGE_SIZE;

// Reads the table afresh each time, so it returns null once ExitBootServices has succeeded. A test
// that calls on after that must keep its own copy of the pointer.
EFI_BOOT_SERVICES *bs() { return system_table->BootServices; }

// A map shaped for placement arithmetic: two conventional regions with a reserved hole between.
void shape_two_regions(sim_firmware &fw)
{
    // Sixteen pages are 0x10000 bytes, so the three regions touch: free from 0x100000, reserved
    // from 0x110000, free from 0x120000 up to 0x130000. The expected addresses in the tests below
    // follow from these bounds.
    fw.clear_memory_map();
    fw.add_region(EfiConventionalMemory, 0x100000, 16);
    fw.add_region(EfiReservedMemoryType, 0x110000, 16);
    fw.add_region(EfiConventionalMemory, 0x120000, 16);
}

// The other tests reach the services through system_table, so they all depend on the link checked
// here.
TEST(SimFirmware, ConstructionPointsTheProductAtItsTables)
{
    sim_firmware fw;
    EXPECT_EQ(system_table, fw.table());
    EXPECT_EQ(fw.table()->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
    EXPECT_NE(fw.table()->BootServices, nullptr);
    EXPECT_NE(fw.table()->ConIn, nullptr);
    EXPECT_NE(fw.table()->ConOut, nullptr);
}

// Free memory is taken from the top down: two pages below 0x130000 start at 0x12e000. A maximum
// address names the last byte allowed, so one page under 0x121fff may start at 0x121000, while two
// pages under 0x11ffff must drop below the reserved region to 0x10e000. Seventeen pages fail
// although 32 are free, because a run must be contiguous and each free region has 16.
TEST(SimFirmware, AllocatePagesModes)
{
    struct row {
        const char *name;
        EFI_ALLOCATE_TYPE type;
        EFI_MEMORY_TYPE memory_type;
        uint64_t pages;
        EFI_PHYSICAL_ADDRESS in;
        EFI_STATUS status;
        // Where the call fails this equals the input, which checks that a failed call leaves the
        // caller's address alone.
        EFI_PHYSICAL_ADDRESS out;
    } rows[] = {
        {"any pages come from the top", AllocateAnyPages, EfiLoaderData, 2, 0, EFI_SUCCESS, 0x12e000},
        {"max address: the highest fit at or below", AllocateMaxAddress, EfiLoaderData, 2, 0x11ffff, EFI_SUCCESS, 0x10e000},
        {"max address ending mid-page", AllocateMaxAddress, EfiLoaderData, 1, 0x121fff, EFI_SUCCESS, 0x121000},
        {"max address below all memory", AllocateMaxAddress, EfiLoaderData, 1, 0xfffff, EFI_OUT_OF_RESOURCES, 0xfffff},
        {"exact address in free memory", AllocateAddress, EfiBootServicesData, 4, 0x104000, EFI_SUCCESS, 0x104000},
        {"exact address across the reserved hole", AllocateAddress, EfiLoaderData, 2, 0x10f000, EFI_NOT_FOUND, 0x10f000},
        {"exact address not page aligned", AllocateAddress, EfiLoaderData, 1, 0x104800, EFI_NOT_FOUND, 0x104800},
        {"too large for any region", AllocateAnyPages, EfiLoaderData, 17, 0, EFI_OUT_OF_RESOURCES, 0},
        {"conventional is no allocation type", AllocateAnyPages, EfiConventionalMemory, 1, 0, EFI_INVALID_PARAMETER, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets its own simulation, so no row sees an earlier one's allocations. It is
        // destroyed at the end of the iteration, before the next constructor runs, which would
        // otherwise abort.
        sim_firmware fw;
        shape_two_regions(fw);
        EFI_PHYSICAL_ADDRESS address = r.in;
        EXPECT_EQ(bs()->AllocatePages(r.type, r.memory_type, r.pages, &address), r.status);
        EXPECT_EQ(address, r.out);
        if (r.status == EFI_SUCCESS) {
            ASSERT_EQ(fw.allocated_pages().size(), 1u);
            EXPECT_EQ(fw.allocated_pages()[0].address, r.out);
            EXPECT_EQ(fw.allocated_pages()[0].pages, r.pages);
            EXPECT_EQ(fw.allocated_pages()[0].type, r.memory_type);
        } else {
            // A refused request must leave no trace in the ledger.
            EXPECT_TRUE(fw.allocated_pages().empty());
        }
    }
}

TEST(SimFirmware, AllocationSplitsTheMapAndFreeingMergesItBack)
{
    sim_firmware fw;
    shape_two_regions(fw);
    uint64_t key = fw.map_key();
    EFI_PHYSICAL_ADDRESS address = 0x104000;
    ASSERT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderData, 4, &address), EFI_SUCCESS);
    // An allocation changes the map, so a key fetched before it can no longer be used to exit boot
    // services.
    EXPECT_NE(fw.map_key(), key);

    auto map = fw.memory_map();
    // Taking 4 pages at 0x104000 cuts the first 16-page region into 4 free, 4 allocated and 8 free
    // pages. With the reserved region and the second free one that makes five descriptors.
    ASSERT_EQ(map.size(), 5u);
    EXPECT_EQ(map[0].Type, EfiConventionalMemory);
    EXPECT_EQ(map[0].NumberOfPages, 4u);
    EXPECT_EQ(map[1].Type, EfiLoaderData);
    EXPECT_EQ(map[1].PhysicalStart, 0x104000u);
    EXPECT_EQ(map[1].NumberOfPages, 4u);
    EXPECT_EQ(map[1].Attribute, EFI_MEMORY_WB);
    EXPECT_EQ(map[2].NumberOfPages, 8u);

    // A partial free splits the ledger entry; freeing the rest restores the original map.
    EXPECT_EQ(bs()->FreePages(0x104000, 1), EFI_SUCCESS);
    ASSERT_EQ(fw.allocated_pages().size(), 1u);
    // The first page is gone, so the entry now starts one page higher and holds 3 of its 4 pages.
    EXPECT_EQ(fw.allocated_pages()[0].address, 0x105000u);
    EXPECT_EQ(fw.allocated_pages()[0].pages, 3u);
    EXPECT_EQ(bs()->FreePages(0x105000, 3), EFI_SUCCESS);
    EXPECT_TRUE(fw.allocated_pages().empty());
    // Three descriptors show that the freed pages joined the free runs on both sides of them, 4
    // pages before and 8 behind, rather than staying separate.
    EXPECT_EQ(fw.memory_map().size(), 3u);

    // Freeing what is not allocated fails and is counted.
    EXPECT_EQ(bs()->FreePages(0x105000, 1), EFI_NOT_FOUND);
    EXPECT_EQ(fw.bad_frees(), 1u);
}

// The address returned is used directly as a host pointer. All 512 pages, 2 MiB, are written, so a
// part of the run that was not backed by memory would fault here.
TEST(SimFirmware, DefaultArenaPagesAreWritableHostMemory)
{
    sim_firmware fw;
    EFI_PHYSICAL_ADDRESS address = 0;
    ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 512, &address), EFI_SUCCESS);
    EXPECT_GE(address, sim_firmware::arena_base());
    // The end of the run is exclusive, so it may equal the end of the arena.
    EXPECT_LE(address + 512 * page, sim_firmware::arena_base() + sim_firmware::arena_size());
    std::memset(reinterpret_cast<void *>(address), 0x5a, 512 * page);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(address)[512 * page - 1], 0x5a);
}

// Uses a descriptor size larger than the structure, so that code stepping by sizeof would read the
// wrong place.
TEST(SimFirmware, GetMemoryMapProbesAndWritesAtTheDescriptorSize)
{
    sim_firmware fw;
    shape_two_regions(fw);
    fw.set_descriptor_size(48);
    fw.set_descriptor_version(7);

    UINTN size = 0, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    // A size of 0 with no buffer is the usual probe. The call fails, yet it still reports the
    // space needed, the descriptor size and the version.
    EXPECT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 3u * 48);
    EXPECT_EQ(descriptor_size, 48u);
    EXPECT_EQ(version, 7u);

    // The buffer comes from the host heap and not from the simulated pool, so the map stays as the
    // probe found it and 144 bytes are still enough.
    std::vector<uint8_t> buffer(size);
    auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data());
    ASSERT_EQ(bs()->GetMemoryMap(&size, map, &key, &descriptor_size, &version), EFI_SUCCESS);
    EXPECT_EQ(key, fw.map_key());
    EFI_MEMORY_DESCRIPTOR third;
    // The third descriptor starts at byte 96, two strides of 48. Indexing map[2] would read at
    // byte 80 with the 40-byte structure, hence the copy from a computed offset.
    std::memcpy(&third, buffer.data() + 2 * 48, sizeof third);
    EXPECT_EQ(third.PhysicalStart, 0x120000u);
    EXPECT_EQ(third.Type, EfiConventionalMemory);
}

TEST(SimFirmware, PoolLedgerKeepsSizeAndType)
{
    sim_firmware fw;
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(bs()->AllocatePool(EfiACPIReclaimMemory, 100, &a), EFI_SUCCESS);
    ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &b), EFI_SUCCESS);
    ASSERT_EQ(fw.allocated_pool().size(), 2u);
    EXPECT_EQ(fw.allocated_pool()[0].buffer, a);
    EXPECT_EQ(fw.allocated_pool()[0].size, 100u);
    EXPECT_EQ(fw.allocated_pool()[0].type, EfiACPIReclaimMemory);
    EXPECT_EQ(bs()->FreePool(a), EFI_SUCCESS);
    // The second free of the same buffer is refused and counted as a bad free, and the other
    // allocation is left alone. That one is never freed here, so the simulation's destructor
    // releases it.
    EXPECT_EQ(bs()->FreePool(a), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.bad_frees(), 1u);
    ASSERT_EQ(fw.allocated_pool().size(), 1u);
    EXPECT_EQ(fw.allocated_pool()[0].buffer, b);
}

// The order of the steps matters: removing an absent entry fails, a second install under the same
// GUID replaces the pointer, and a NULL pointer removes the entry.
TEST(SimFirmware, InstallConfigurationTableAddsReplacesAndRemoves)
{
    sim_firmware fw;
    int first = 0, second = 0;
    EXPECT_EQ(bs()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(bs()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &first), EFI_SUCCESS);
    EXPECT_EQ(bs()->InstallConfigurationTable(&QUARN_EFI_EXIT_MMAP_GUID, &first), EFI_SUCCESS);
    EXPECT_EQ(bs()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &second), EFI_SUCCESS);
    // Three installs leave two entries. The replaced one keeps its place at index 0 rather than
    // moving to the end.
    ASSERT_EQ(fw.table()->NumberOfTableEntries, 2u);
    EXPECT_EQ(fw.table()->ConfigurationTable[0].VendorTable, &second);
    EXPECT_EQ(bs()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_SUCCESS);
    ASSERT_EQ(fw.table()->NumberOfTableEntries, 1u);
    // Removing the first entry closes the gap, so the remaining one is now at index 0.
    EXPECT_TRUE(guid_equal(fw.table()->ConfigurationTable[0].VendorGuid, QUARN_EFI_EXIT_MMAP_GUID));
    EXPECT_EQ(fw.config_table(EFI_DTB_TABLE_GUID), nullptr);
}

// Four attempts with different reasons for their outcome: a wrong key, a valid key that is refused
// on request, the same key again, and at last a fresh one.
TEST(SimFirmware, ExitBootServicesChecksTheKeyAndRefusesOnRequest)
{
    sim_firmware fw;
    fw.refuse_exit_boot_services(1);
    uint64_t key = fw.map_key();
    // A wrong key does not use up the requested refusal, which is still there for the next call.
    EXPECT_EQ(bs()->ExitBootServices(fw.image_handle(), key + 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs()->ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER);  // refused
    // The refusal itself changed the map, so a caller has to fetch a new key before trying again.
    // Repeating the old one fails even though no refusal is left.
    EXPECT_NE(fw.map_key(), key);
    EXPECT_EQ(bs()->ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER);  // now stale
    EXPECT_FALSE(fw.boot_services_exited());
    // Taken before the exit, because success sets BootServices to NULL and bs() would then return
    // null.
    EFI_BOOT_SERVICES *services = bs();
    ASSERT_EQ(services->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited());
    EXPECT_EQ(fw.table()->BootServices, nullptr);
    EXPECT_TRUE(fw.calls_after_exit().empty());

    // A copy of the pointer kept past the exit shows up in the record.
    void *buffer = nullptr;
    (void)services->AllocatePool(EfiLoaderData, 1, &buffer);
    EXPECT_EQ(fw.calls_after_exit(), std::vector<service>{service::AllocatePool});
    // The log holds four exit attempts and one AllocatePool. The first attempt is left out, so
    // four remain.
    EXPECT_EQ(fw.calls_after_first_exit_attempt().size(), 4u);
}

TEST(SimFirmware, FailuresAndHooksCountFromTheRequest)
{
    sim_firmware fw;
    void *buffer = nullptr;
    ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 1, &buffer), EFI_SUCCESS);
    // One call has been made already, so "the second next, twice" covers calls 3 and 4. Call 2
    // succeeds, and so does call 5 once the range is over.
    fw.fail(service::AllocatePool, EFI_DEVICE_ERROR, 2, 2);
    uint64_t key = fw.map_key();
    // Simulates firmware activity that changes the map right after it was read. The hook holds a
    // reference to fw, so it must not outlive it.
    fw.after_call(service::GetMemoryMap, [&] { fw.grow_map(3); });

    EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 1, &buffer), EFI_SUCCESS);
    EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 1, &buffer), EFI_DEVICE_ERROR);
    EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 1, &buffer), EFI_DEVICE_ERROR);
    EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 1, &buffer), EFI_SUCCESS);
    // Calls 1, 2 and 5 succeeded. The two failed ones allocated nothing but still count towards
    // the five calls.
    EXPECT_EQ(fw.allocated_pool().size(), 3u);
    EXPECT_EQ(fw.calls(service::AllocatePool), 5u);

    size_t before = fw.memory_map().size();
    UINTN size = 0, descriptor_size = 0;
    (void)bs()->GetMemoryMap(&size, nullptr, nullptr, &descriptor_size, nullptr);
    EXPECT_EQ(fw.memory_map().size(), before + 3);
    EXPECT_NE(fw.map_key(), key);
}

TEST(SimFirmware, WaitForEventPrefersAQueuedKey)
{
    sim_firmware fw;
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    // The order of this list fixes the answers below: index 0 is the key event and index 1 the
    // timer.
    EFI_EVENT events[2] = {fw.table()->ConIn->WaitForKey, timer};
    // Starts outside the list's valid indexes, so a value left unwritten cannot pass for an
    // answer.
    UINTN index = 9;
    // With no key queued and no timer set, a real wait would block for good. The simulation
    // answers an error, so a test fails instead of hanging.
    EXPECT_EQ(bs()->WaitForEvent(2, events, &index), EFI_UNSUPPORTED);  // nothing could ever fire

    // The time is in units of 100 ns, so 100 is 10 microseconds. The wait below returns without
    // that time having to pass on the host.
    ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, 100), EFI_SUCCESS);
    EXPECT_EQ(bs()->WaitForEvent(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 1u);

    fw.queue_key(0, u'y');
    EXPECT_EQ(bs()->WaitForEvent(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    EFI_INPUT_KEY key{};
    EXPECT_EQ(fw.table()->ConIn->ReadKeyStroke(fw.table()->ConIn, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'y');
    // Reading took the one queued key, so the next read finds none.
    EXPECT_EQ(fw.table()->ConIn->ReadKeyStroke(fw.table()->ConIn, &key), EFI_NOT_READY);

    // Only the timer counts: the WaitForKey event was not made by CreateEvent.
    EXPECT_EQ(fw.open_events(), 1u);
    EXPECT_EQ(bs()->CloseEvent(timer), EFI_SUCCESS);
    EXPECT_EQ(fw.open_events(), 0u);
}

TEST(SimFirmware, ConsoleRecordsEveryWriteAndConvertsToUtf8)
{
    sim_firmware fw;
    auto *out = fw.table()->ConOut;
    EXPECT_EQ(out->OutputString(out, u"EFI stub: "), EFI_SUCCESS);
    // Covers both harder cases of the conversion: U+00E9 is one UTF-16 unit and two UTF-8 bytes,
    // while U+1F600 is a surrogate pair and becomes four bytes.
    EXPECT_EQ(out->OutputString(out, u"caf\u00e9 \U0001F600\r\n"), EFI_SUCCESS);
    // The two writes stay separate in the record, while console_text() joins them with nothing
    // between.
    ASSERT_EQ(fw.console_writes().size(), 2u);
    EXPECT_EQ(fw.console_text(), "EFI stub: caf\xc3\xa9 \xf0\x9f\x98\x80\r\n");
    EXPECT_EQ(sim::to_utf16("caf\xc3\xa9 \xf0\x9f\x98\x80"), u"caf\u00e9 \U0001F600");
}

TEST(SimFirmware, ProtocolsAreFoundByGuid)
{
    sim_firmware fw;
    void *interface = nullptr;
    EXPECT_EQ(bs()->LocateProtocol(&EFI_RNG_PROTOCOL::guid, nullptr, &interface), EFI_NOT_FOUND);
    ASSERT_EQ(bs()->HandleProtocol(fw.image_handle(), &EFI_LOADED_IMAGE_PROTOCOL::guid, &interface), EFI_SUCCESS);
    EXPECT_EQ(interface, &fw.loaded_image());
    // The handle exists but lacks the protocol, which is EFI_UNSUPPORTED. The search across all
    // handles above answers EFI_NOT_FOUND instead.
    EXPECT_EQ(bs()->HandleProtocol(fw.image_handle(), &EFI_RNG_PROTOCOL::guid, &interface), EFI_UNSUPPORTED);

    fw.set_load_options("quiet");
    // Five letters and the closing NUL make 6 units of 2 bytes each. The size is in bytes and
    // includes the NUL.
    EXPECT_EQ(fw.loaded_image().LoadOptionsSize, 12u);
    EXPECT_EQ(std::u16string(static_cast<const char16_t *>(fw.loaded_image().LoadOptions)), u"quiet");

    fw.install_memory_attribute_protocol();
    EFI_MEMORY_ATTRIBUTE_PROTOCOL *attributes = nullptr;
    ASSERT_EQ(bs()->LocateProtocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL::guid, nullptr,
                                   reinterpret_cast<void **>(&attributes)), EFI_SUCCESS);
    // Marks four pages execute-protected without going through the protocol. The next two calls
    // change only the first two pages, so 0x201000 ends up read-only and 0x202000 keeps its
    // preset.
    fw.preset_memory_attributes(0x200000, 4 * page, EFI_MEMORY_XP);
    EXPECT_EQ(attributes->SetMemoryAttributes(attributes, 0x200000, 2 * page, EFI_MEMORY_RO), EFI_SUCCESS);
    EXPECT_EQ(attributes->ClearMemoryAttributes(attributes, 0x200000, 2 * page, EFI_MEMORY_XP), EFI_SUCCESS);
    EXPECT_EQ(fw.memory_attributes(0x201000), EFI_MEMORY_RO);
    EXPECT_EQ(fw.memory_attributes(0x202000), EFI_MEMORY_XP);
    uint64_t value = 0;
    // The range covers pages with differing attributes, so no single value could describe it and
    // the call fails.
    EXPECT_NE(attributes->GetMemoryAttributes(attributes, 0x200000, 4 * page, &value), EFI_SUCCESS);  // mixed
    // Set, Clear and the failed Get are recorded. The preset is not, as it is no protocol call.
    EXPECT_EQ(fw.attribute_calls().size(), 3u);
}

TEST(SimFirmware, SetVirtualAddressMapKeepsACopy)
{
    sim_firmware fw;
    fw.fail(service::SetVirtualAddressMap, EFI_UNSUPPORTED, 2);
    EFI_MEMORY_DESCRIPTOR map[2] = {{EfiRuntimeServicesCode, 0, 0x1000, 0x8000, 1, EFI_MEMORY_RUNTIME},
                                    {EfiRuntimeServicesData, 0, 0x2000, 0x9000, 1, EFI_MEMORY_RUNTIME}};
    EXPECT_EQ(fw.table()->RuntimeServices->SetVirtualAddressMap(sizeof map, sizeof map[0], 1, map), EFI_SUCCESS);
    // Changes the caller's map after the first call. The first record must still show 0x9000 and
    // only the second 0, which proves that each call stored its own copy.
    map[1].VirtualStart = 0;
    EXPECT_EQ(fw.table()->RuntimeServices->SetVirtualAddressMap(sizeof map, sizeof map[0], 1, map), EFI_UNSUPPORTED);
    // The refused call is recorded as well, so a test can check what was passed to a call that
    // failed.
    ASSERT_EQ(fw.virtual_map_calls().size(), 2u);
    EXPECT_EQ(fw.virtual_map_calls()[0].count(), 2u);
    EXPECT_EQ(fw.virtual_map_calls()[0].descriptor(1).VirtualStart, 0x9000u);
    EXPECT_EQ(fw.virtual_map_calls()[1].descriptor(1).VirtualStart, 0u);
}

}  // namespace
