// The simulated firmware: an in-process EFI system table whose boot services, runtime services,
// console and protocols are plain host functions, with a ledger of what is allocated, a log of
// every call, and fault injection. Host test code only.
//
// A test creates one sim_firmware (at most one exists at a time). Its constructor builds the
// tables, points the product's `system_table` at them and calls reset_product_globals(); its
// destructor clears `system_table`, frees the pool still held and zeroes the page arena.
//
// Page memory: the default memory map describes a host arena at a fixed low address (arena_base(),
// arena_size()), so addresses that AllocatePages hands out there are real, writable memory, also under
// AddressSanitizer. A test may shape its own map, with regions outside the arena too; those serve
// only for allocation arithmetic and must never be written.
//
// Unfilled memory: every new pool buffer, and every new page allocation inside the arena, is filled
// with unfilled_pattern, as firmware hands memory out with whatever it held before.
//
// Counting: "nth" arguments count calls of one service from the moment the request is made:
// nth = 1 is the next call.
//
//     sim::sim_firmware fw;
//     fw.fail(sim::service::AllocatePool, EFI_OUT_OF_RESOURCES, 2);  // the second AllocatePool fails
//     fw.after_call(sim::service::GetMemoryMap, [&] { fw.grow_map(40); });
//     EXPECT_EQ(product_call(), EFI_OUT_OF_RESOURCES);
//     EXPECT_TRUE(fw.allocated_pool().empty());  // nothing left behind
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/product_globals.h"
#include "uefi/graphics_output.h"
#include "uefi/loaded_image.h"
#include "uefi/memory_attribute.h"
#include "uefi/pci_io.h"
#include "uefi/rng.h"
#include "uefi/smbios.h"
#include "uefi/tcg.h"

namespace sim {

// Every firmware entry point the simulation implements, for counting, logging and fault injection.
enum class service {
    // boot services
    AllocatePages, FreePages, GetMemoryMap, AllocatePool, FreePool,
    CreateEvent, SetTimer, WaitForEvent, CloseEvent,
    HandleProtocol, LocateProtocol, LocateHandleBuffer, LocateDevicePath,
    InstallConfigurationTable, ExitBootServices, Stall, DisconnectController,
    CopyMem, SetMem,
    // console
    ReadKeyStroke, OutputString,
    // protocols
    GetRNG, GetMemoryAttributes, SetMemoryAttributes, ClearMemoryAttributes,
    HashLogExtendEvent, GetEventLog, MapPcrToMrIndex,  // either measurement protocol's
    // runtime services
    SetVirtualAddressMap, GetVariable, SetVariable,
    // PCI I/O protocol
    PciRead, PciWrite, PciGetLocation,
    // SMBIOS protocol
    SmbiosGetNext,
    // graphics output
    QueryMode, SetMode,
    // load-file provider, text device paths, file systems and the file protocol
    LoadFile, ConvertTextToDevicePath, OpenVolume, Open, Close, Read, GetInfo,
    count_
};
const char *service_name(service which);
bool is_boot_time_service(service which);  // every service but the runtime ones

constexpr unsigned forever = ~0u;

// The byte that new pool buffers and new arena pages hold until the product writes them.
constexpr uint8_t unfilled_pattern = 0xAF;

// What the page ledger holds: one entry per allocated run of pages (a partial FreePages splits it).
struct page_allocation {
    EFI_PHYSICAL_ADDRESS address;
    uint64_t pages;
    EFI_MEMORY_TYPE type;
};

// One AllocatePages or FreePages call as it was made, with its answer.
struct page_request {
    EFI_ALLOCATE_TYPE type;  // FreePages: unused
    EFI_MEMORY_TYPE memory_type;  // FreePages: unused
    uint64_t pages;
    EFI_PHYSICAL_ADDRESS address;  // the address argument as given (AllocatePages: *Memory on entry)
    EFI_STATUS status;
};

struct pool_allocation {
    void *buffer;
    uint64_t size;
    EFI_MEMORY_TYPE type;
};

struct timer_setting {
    EFI_EVENT event;
    EFI_TIMER_DELAY type;
    uint64_t trigger_time;  // 100 ns units
};

struct attribute_call {
    service which;  // GetMemoryAttributes, SetMemoryAttributes or ClearMemoryAttributes
    EFI_PHYSICAL_ADDRESS base;
    uint64_t length;
    uint64_t attributes;  // what Set/Clear was given; what Get answered
};

// The algorithms GetRNG tells apart: the default one (a NULL pointer), the raw one, and any other.
enum class rng_algorithm { default_, raw, other };

struct rng_call {
    bool default_algorithm;  // the algorithm pointer was NULL
    uint64_t length;
    rng_algorithm algorithm;
};

struct virtual_map_call {
    uint64_t map_size;
    uint64_t descriptor_size;
    uint32_t descriptor_version;
    std::vector<uint8_t> descriptors;  // a copy of the map_size bytes handed over
    EFI_MEMORY_DESCRIPTOR descriptor(uint64_t index) const;  // read at descriptor_size stride
    uint64_t count() const { return descriptor_size ? map_size / descriptor_size : 0; }
};

// One GetVariable call as it was made.
struct variable_read {
    std::u16string name;
    EFI_GUID vendor;
    uint64_t data_size;  // *DataSize on entry
    bool attributes_asked;  // the attributes pointer was not NULL
};

// One SMBIOS GetNext call as it was made.
struct smbios_lookup {
    EFI_SMBIOS_HANDLE handle;  // *SmbiosHandle on entry
    std::optional<EFI_SMBIOS_TYPE> type;  // none: the Type pointer was NULL
    bool producer_asked;  // the ProducerHandle pointer was not NULL
};

// The two measurement protocols the sim offers.
enum class measurement_protocol { tpm, cc };

// One HashLogExtendEvent call as it was made.
struct measurement_call {
    measurement_protocol protocol;
    uint64_t flags;
    EFI_PHYSICAL_ADDRESS data;
    uint64_t data_length;
    std::vector<uint8_t> event;  // a copy of the event, Size bytes as its first field gives
};

// One GetEventLog call: the format asked for and the status answered.
struct event_log_request {
    measurement_protocol protocol;
    uint32_t format;
    EFI_STATUS status;
};

// What GetEventLog answers for one format. The log's bytes stay at a fixed address while the sim
// lives; the location is their address, the last entry that address plus last_entry.
struct event_log {
    std::vector<uint8_t> bytes;
    std::optional<uint64_t> last_entry;  // offset of the last entry; none: EventLogLastEntry 0
    bool location_zero = false;  // the firmware answers success with location 0
    bool truncated = false;
    EFI_STATUS status = EFI_SUCCESS;  // answered (with nothing written) when not EFI_SUCCESS
};

// One simulated PCI function: what its configuration space holds, where it sits, and what fails.
struct pci_device {
    uint16_t class_word = 0;  // offset 0x0A: sub-class low, base class high
    uint16_t command = 0;     // offset 0x04
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    EFI_STATUS location_status = EFI_SUCCESS;  // GetLocation answers this, writing nothing, when a failure
    std::map<uint32_t, EFI_STATUS> read_failures;  // a read at this offset answers the status, reading nothing
    EFI_STATUS write_status = EFI_SUCCESS;  // every write answers this, writing nothing, when a failure
};

// One Pci.Read or Pci.Write call as it was made, with the bytes moved (none when it failed).
struct pci_access {
    EFI_HANDLE handle;
    bool write;
    EFI_PCI_IO_PROTOCOL_WIDTH width;
    uint32_t offset;
    uint64_t count;
    std::vector<uint8_t> data;
    EFI_STATUS status;
};


// One mode of a simulated graphics output, and how QueryMode answers for it.
struct graphics_mode {
    enum class answer { info, fails, fails_with_info, succeeds_without_info };
    uint32_t width = 0;
    uint32_t height = 0;
    EFI_GRAPHICS_PIXEL_FORMAT format = PixelBlueGreenRedReserved8BitPerColor;
    EFI_PIXEL_BITMASK masks = {};
    uint32_t pixels_per_line = 0;  // 0: the width
    answer query = answer::info;  // the failing answers give EFI_DEVICE_ERROR
};

// A simulated graphics output: its modes, the current one, and where its frame buffer lies.
struct graphics_output_setup {
    std::vector<graphics_mode> modes;
    uint32_t current = 0;
    EFI_PHYSICAL_ADDRESS frame_buffer = 0x80000000;
    bool console = false;  // carries the console-out marker
};

// One SetMode call: the output's handle and the mode asked for.
struct set_mode_call {
    EFI_HANDLE output;
    uint32_t mode;
};

enum class edid_source { active, discovered };


// A load-file (second form) provider's file, and what a successful load reports.
struct load_file2_provider {
    std::vector<uint8_t> content;
    std::optional<uint64_t> reported_size = {};  // reported instead of the content's size
};

// One LoadFile call as it was made: the path the provider was given, the policy, the size on
// entry and the buffer.
struct load_file_call {
    const void *file_path;
    BOOLEAN boot_policy;
    uint64_t size;
    void *buffer;
};

// A file on a simulated volume.
struct sim_file {
    std::vector<uint8_t> content;
    std::optional<uint64_t> reported_size = {};  // the FileSize GetInfo reports instead of the content's
    // What successive Reads report delivered: each copies at most that many bytes (and no more than
    // asked for and left). Once the list is used up, Reads deliver what is asked for and left.
    std::vector<uint64_t> read_reports = {};
};

struct state;  // the simulation's internals (sim_state.h)

class sim_firmware {
public:
    sim_firmware();
    ~sim_firmware();
    sim_firmware(const sim_firmware &) = delete;
    sim_firmware &operator=(const sim_firmware &) = delete;

    EFI_SYSTEM_TABLE *table();
    EFI_HANDLE image_handle();

    // ---- memory map and pages -------------------------------------------------------------
    static uint64_t arena_base();
    static uint64_t arena_size();

    // Drops every descriptor (and the page ledger) so a test can describe its own map.
    void clear_memory_map();
    // Adds one descriptor; regions must not overlap. The map is kept sorted by address.
    void add_region(EFI_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS start, uint64_t pages,
                    uint64_t attribute = EFI_MEMORY_WB);
    std::vector<EFI_MEMORY_DESCRIPTOR> memory_map() const;
    uint64_t map_key() const;
    // Any change of the map (also this one) gives it a new key.
    void change_map_key();
    // Adds n one-page EfiBootServicesData descriptors above everything, as firmware activity would.
    void grow_map(unsigned descriptors);
    // DescriptorSize GetMemoryMap reports (default 40; e.g. 48 to catch a wrong stride; at least 40)
    // and DescriptorVersion (default 1). Bytes past the 40 of each descriptor are written as 0xA5.
    void set_descriptor_size(uint64_t size);
    void set_descriptor_version(uint32_t version);

    // The page ledger: what AllocatePages gave and FreePages has not taken back.
    std::vector<page_allocation> allocated_pages() const;
    // Pool still allocated, in allocation order.
    std::vector<pool_allocation> allocated_pool() const;
    // Every AllocatePages and FreePages call, in order, with its arguments and answer.
    const std::vector<page_request> &page_allocations_requested() const;
    const std::vector<page_request> &page_releases_requested() const;
    // FreePages or FreePool calls that named memory not allocated (each also failed).
    unsigned bad_frees() const;

    // ---- calls and fault injection -------------------------------------------------------
    unsigned calls(service which) const;       // since the sim was created
    const std::vector<service> &call_log() const;  // every call, in order
    // Calls that reached the firmware after ExitBootServices succeeded (boot-time services only).
    std::vector<service> calls_after_exit() const;
    // Calls made after the first ExitBootServices call (excluded), whatever its outcome.
    std::vector<service> calls_after_first_exit_attempt() const;

    // With logging off, calls are still counted (and failures and hooks still apply) but left out
    // of call_log and the exit records: for benchmarks that make millions of CopyMem calls.
    void log_calls(bool on);

    // The nth next call of the service (and the times - 1 after it) answers status and does nothing
    // else. CopyMem and SetMem cannot fail (they are counted only).
    void fail(service which, EFI_STATUS status, unsigned nth = 1, unsigned times = 1);
    // Runs hook right after the nth next call of the service has done its work (once).
    void after_call(service which, std::function<void()> hook, unsigned nth = 1);

    // ---- configuration tables ------------------------------------------------------------
    // Test-side install (not counted as a call); NULL removes. Same rules as the service.
    void install_config_table(const EFI_GUID &guid, void *table);
    void *config_table(const EFI_GUID &guid) const;  // NULL when absent
    std::vector<EFI_CONFIGURATION_TABLE> config_tables() const;

    // ---- protocols and handles -----------------------------------------------------------
    EFI_HANDLE create_handle();
    // Installs the interface on the handle (a new handle when none is given); returns the handle.
    EFI_HANDLE install_protocol(const EFI_GUID &guid, void *interface, EFI_HANDLE handle = nullptr);
    void uninstall_protocol(const EFI_GUID &guid, EFI_HANDLE handle = nullptr);  // all handles when NULL

    // The image's loaded-image protocol, installed on image_handle().
    EFI_LOADED_IMAGE_PROTOCOL &loaded_image();
    // Load options as the firmware passes them: the UTF-16 units of the UTF-8 text and one NUL unit.
    void set_load_options(const std::string &utf8);
    void set_load_options_raw(const std::vector<uint8_t> &bytes);  // exactly these bytes; empty = none

    // Random-number protocol. GetRNG answers queued bytes first, then a fixed pseudo-random stream.
    void install_rng();
    void queue_random_bytes(const std::vector<uint8_t> &bytes);
    const std::vector<rng_call> &rng_calls() const;
    // Every GetRNG call for the algorithm answers status (and writes nothing) from now on.
    void refuse_rng_algorithm(rng_algorithm algorithm, EFI_STATUS status);

    // Memory-attribute protocol, keeping attributes per 4 KiB page (0 where never set). As the
    // firmware's, it refuses a base or length that is not a multiple of 4 KiB, and a length of 0,
    // with EFI_INVALID_PARAMETER.
    void install_memory_attribute_protocol();
    void preset_memory_attributes(EFI_PHYSICAL_ADDRESS base, uint64_t length, uint64_t attributes);
    uint64_t memory_attributes(EFI_PHYSICAL_ADDRESS page_address) const;
    const std::vector<attribute_call> &attribute_calls() const;

    // Measurement protocols: EFI_TCG2_PROTOCOL (tpm) and EFI_CC_MEASUREMENT_PROTOCOL (cc).
    // HashLogExtendEvent records each call and answers EFI_SUCCESS. GetEventLog answers the log set
    // for the format, EFI_INVALID_PARAMETER for a format without one. MapPcrToMrIndex maps PCR 0 to
    // register 1, PCRs 1 and 7 to 2, 2 to 6 to 3, 8 to 15 to 4, and refuses others.
    void install_measurement_protocol(measurement_protocol which);
    void set_event_log(measurement_protocol which, uint32_t format, const event_log &log);
    EFI_PHYSICAL_ADDRESS event_log_location(measurement_protocol which, uint32_t format) const;
    // The protocol's final-events table (Version 1), installed under its GUID, with these entries.
    void set_final_events(measurement_protocol which, uint64_t number_of_events, const std::vector<uint8_t> &entries);
    const std::vector<measurement_call> &measurement_calls() const;
    const std::vector<event_log_request> &event_log_requests() const;
    const std::vector<uint32_t> &mr_index_requests() const;  // the PCR of each MapPcrToMrIndex call

    // ---- PCI I/O --------------------------------------------------------------------------
    // A PCI function on a handle of its own carrying the PCI I/O protocol, with 256 bytes of
    // configuration space (0 but for the class word and Command register given). Pci.Read and
    // Pci.Write move count items of 1, 2, 4 or 8 bytes; a range past the 256 bytes answers
    // EFI_UNSUPPORTED, another width EFI_INVALID_PARAMETER.
    EFI_HANDLE add_pci_device(const pci_device &device);
    uint16_t pci_config_word(EFI_HANDLE handle, uint32_t offset) const;
    const std::vector<pci_access> &pci_accesses() const;  // every configuration access, in order

    // ---- graphics outputs ------------------------------------------------------------------
    // Installs a graphics output on a new handle and returns the handle. QueryMode answers a new
    // pool buffer with the mode's information (EFI_INVALID_PARAMETER beyond the last mode);
    // SetMode (EFI_UNSUPPORTED beyond the last mode) makes the mode current, updating the Mode
    // record and its Info in place.
    EFI_HANDLE install_graphics_output(const graphics_output_setup &setup);
    // The installed protocol, for a test to change its Mode record.
    EFI_GRAPHICS_OUTPUT_PROTOCOL *graphics_output(EFI_HANDLE handle);
    const std::vector<set_mode_call> &set_mode_calls() const;
    const std::vector<uint32_t> &query_mode_calls() const;  // the mode number of each call
    // An EDID protocol on the handle, SizeOfEdid the number of bytes unless given; with no bytes
    // its Edid pointer is NULL.
    void install_edid(EFI_HANDLE handle, edid_source which, const std::vector<uint8_t> &bytes,
                      std::optional<uint32_t> size_of_edid = std::nullopt);

    // ---- device paths, load-file providers, file systems ----------------------------------
    // Device paths are bytes: nodes with their 4-byte headers, closed by the end node.
    // LocateDevicePath picks, among the handles that carry the protocol and a device path, the one
    // whose path (without its end node) is the longest node-by-node prefix of the path it is given,
    // and moves the cursor behind the matched nodes; no match is EFI_NOT_FOUND.
    EFI_HANDLE install_device_path(const std::vector<uint8_t> &path, EFI_HANDLE handle = nullptr);

    // The device-path-from-text protocol: ConvertTextToDevicePath answers a new pool copy of the path
    // added for the text, and NULL for any other text (and when it is made to fail).
    void install_device_path_from_text();
    void add_text_device_path(const std::u16string &text, const std::vector<uint8_t> &path);

    // A load-file provider on a new handle with the device path. LoadFile without a buffer, or with a
    // size below the content's, answers EFI_BUFFER_TOO_SMALL with the content's size; else it copies
    // the content and reports its size (or reported_size).
    EFI_HANDLE install_load_file2(const std::vector<uint8_t> &device_path, const load_file2_provider &provider);
    const std::vector<load_file_call> &load_file_calls() const;

    // A simple file system holding the files, by the names Open is given, on the handle (a new one
    // when none is given). The image's DeviceHandle starts as a handle without a file system.
    EFI_HANDLE install_file_system(const std::map<std::u16string, sim_file> &files, EFI_HANDLE handle = nullptr);
    const std::vector<std::u16string> &opened_names() const;  // every name Open was given, in order
    unsigned open_files() const;  // volume roots and files opened and not yet closed
    unsigned closed_file_calls() const;  // calls made on a root or file after its Close

    // ---- exit -----------------------------------------------------------------------------
    // The next `times` ExitBootServices calls with a valid key refuse with status, and each refusal
    // changes the map (so the key that was refused is stale). A stale key always gives
    // EFI_INVALID_PARAMETER. Success sets the table's BootServices to NULL.
    void refuse_exit_boot_services(unsigned times, EFI_STATUS status = EFI_INVALID_PARAMETER);
    bool boot_services_exited() const;
    std::vector<uint64_t> exit_keys() const;  // the key of every ExitBootServices call

    // ---- events, timers, console input ---------------------------------------------------
    // WaitForEvent answers the WaitForKey event's index when a key is queued and that event is in the
    // list, else the first timer event with a pending trigger; with neither, EFI_UNSUPPORTED.
    void queue_key(uint16_t scan_code, char16_t unicode_char);
    void remove_console_input();  // ConIn becomes NULL
    EFI_EVENT wait_for_key_event() const;
    const std::vector<timer_setting> &timer_settings() const;
    unsigned open_events() const;  // created by CreateEvent and not closed

    // ---- console output ------------------------------------------------------------------
    const std::vector<std::u16string> &console_writes() const;  // one per OutputString call
    std::string console_text() const;  // all of it, converted to UTF-8
    void clear_console();

    // ---- runtime services ----------------------------------------------------------------
    const std::vector<virtual_map_call> &virtual_map_calls() const;
    void set_variable(const std::u16string &name, const EFI_GUID &vendor, uint32_t attributes,
                      const std::vector<uint8_t> &data);
    bool get_variable(const std::u16string &name, const EFI_GUID &vendor, std::vector<uint8_t> *data) const;
    // Every GetVariable call, in order, also those made to fail.
    const std::vector<variable_read> &variable_reads() const;

    // ---- SMBIOS ---------------------------------------------------------------------------
    // The SMBIOS protocol over these structures, in table order. Each is given whole: its
    // formatted area (Type, Length and Handle as its bytes hold them) and its string area, and
    // each is kept in a buffer of exactly its size. GetNext answers the first structure of the
    // type after the one whose Handle is *SmbiosHandle (SMBIOS_HANDLE_PI_RESERVED: from the
    // start), of any type when Type is NULL, and EFI_NOT_FOUND when there is none.
    void install_smbios(const std::vector<std::vector<uint8_t>> &structures);
    const std::vector<smbios_lookup> &smbios_lookups() const;

    // ---- other boot services that only record ---------------------------------------------
    const std::vector<uint64_t> &stalls() const;  // microseconds of each Stall
    const std::vector<EFI_HANDLE> &disconnected_controllers() const;

    state &internals();

private:
    std::unique_ptr<state> state_;
};

// Text helpers for tests.
std::u16string to_utf16(const std::string &utf8);
std::string to_utf8(const std::u16string &utf16);

}  // namespace sim
