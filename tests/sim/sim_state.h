// The simulated firmware's internals, shared by its source files (not for tests).
#pragma once

#include <array>
#include <deque>
#include <map>
#include <optional>

#include "tests/sim/sim_firmware.h"
#include "uefi/device_path.h"
#include "uefi/file_system.h"
#include "uefi/load_file2.h"

namespace sim {

constexpr EFI_STATUS EFI_NO_MAPPING = EFI_ERROR_BIT | 17;

struct injected_failure {
    unsigned first;  // call number (1-based, since creation) of the first failing call
    unsigned last;
    EFI_STATUS status;
};

struct pending_hook {
    unsigned call;  // call number after which it runs
    std::function<void()> hook;
};

struct sim_event {
    uint32_t type = 0;
    bool closed = false;
    bool key_event = false;  // ConIn's WaitForKey: not created by CreateEvent
    EFI_TIMER_DELAY delay = TimerCancel;
    uint64_t trigger_time = 0;
};

struct handle_entry {
    std::unique_ptr<char> identity;  // the handle is this byte's address
    std::vector<std::pair<EFI_GUID, void *>> protocols;
};

struct variable {
    std::u16string name;
    EFI_GUID vendor;
    uint32_t attributes;
    std::vector<uint8_t> data;
};

struct sim_pci_function {
    EFI_PCI_IO_PROTOCOL protocol{};
    EFI_HANDLE handle = nullptr;
    pci_device setup;
    std::array<uint8_t, 256> config{};
};

// A graphics output: the protocol first, so the service functions find the output from self.
struct sim_graphics_output {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol{};
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current_info{};
    EFI_HANDLE handle = nullptr;
    std::vector<graphics_mode> modes;
};

struct sim_edid {
    EFI_EDID_PROTOCOL protocol{};
    std::vector<uint8_t> bytes;
};

struct sim_load_file2 {
    EFI_LOAD_FILE2_PROTOCOL protocol;  // first: the interface's address is the record's
    load_file2_provider provider;
};

struct sim_volume {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;  // first, as above
    std::map<std::u16string, sim_file> files;
};

// An open volume root (no file) or file.
struct sim_open_file {
    EFI_FILE_PROTOCOL protocol;  // first, as above
    sim_volume *volume;
    const std::u16string *name;  // NULL for the root
    const sim_file *file;  // NULL for the root
    uint64_t position = 0;
    size_t reads = 0;
    bool closed = false;
};

struct state {
    // tables
    EFI_SYSTEM_TABLE system{};
    EFI_BOOT_SERVICES boot{};
    EFI_RUNTIME_SERVICES runtime{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in{};
    std::u16string vendor = u"Quarn simulated firmware";

    // memory map and ledger
    std::vector<EFI_MEMORY_DESCRIPTOR> map;  // sorted by PhysicalStart
    uint64_t map_key = 1;
    uint64_t descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR);
    uint32_t descriptor_version = 1;
    std::vector<page_allocation> pages;
    std::vector<pool_allocation> pool;
    unsigned bad_frees = 0;
    std::vector<page_request> allocation_requests;
    std::vector<page_request> release_requests;

    // calls and faults
    std::array<unsigned, static_cast<size_t>(service::count_)> counts{};
    bool logging = true;
    std::vector<service> log;
    std::vector<service> after_exit;
    std::optional<size_t> first_exit_attempt;  // index in log
    std::array<std::vector<injected_failure>, static_cast<size_t>(service::count_)> failures;
    std::array<std::vector<pending_hook>, static_cast<size_t>(service::count_)> hooks;

    // configuration tables, handles, protocols
    std::vector<EFI_CONFIGURATION_TABLE> config;
    std::deque<handle_entry> handles;
    EFI_HANDLE image_handle = nullptr;
    EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
    std::vector<uint8_t> load_options;
    EFI_RNG_PROTOCOL rng{};
    std::deque<uint8_t> random_queue;
    uint64_t random_stream = 0x9e3779b97f4a7c15ull;
    std::vector<rng_call> rng_log;
    EFI_MEMORY_ATTRIBUTE_PROTOCOL memory_attribute{};
    std::map<uint64_t, uint64_t> page_attributes;  // page address -> attributes
    std::vector<attribute_call> attribute_log;
    EFI_TCG2_PROTOCOL tpm{};
    EFI_CC_MEASUREMENT_PROTOCOL cc{};
    std::map<std::pair<measurement_protocol, uint32_t>, std::unique_ptr<event_log>> event_logs;
    std::map<measurement_protocol, std::vector<uint8_t>> final_events;  // table bytes, header included
    std::vector<measurement_call> measurements;
    std::vector<event_log_request> event_log_log;
    std::vector<uint32_t> mr_index_log;

    // exit
    unsigned exit_refusals = 0;
    EFI_STATUS exit_refusal_status = EFI_INVALID_PARAMETER;
    bool exited = false;
    std::vector<uint64_t> exit_keys;

    // events and console
    std::deque<sim_event> events;
    std::deque<EFI_INPUT_KEY> keys;
    std::vector<timer_setting> timers;
    std::vector<std::u16string> console;

    // random-number algorithms the simulated generator refuses, with the status each answers
    std::map<rng_algorithm, EFI_STATUS> rng_refusals;

    // runtime
    std::vector<virtual_map_call> virtual_maps;
    std::vector<variable> variables;
    std::vector<variable_read> variable_reads;

    // SMBIOS
    EFI_SMBIOS_PROTOCOL smbios{};
    std::vector<std::vector<uint8_t>> smbios_structures;
    std::vector<smbios_lookup> smbios_log;

    // PCI I/O (sim_pci.cpp)
    std::deque<sim_pci_function> pci_functions;  // a deque: each protocol keeps its address
    std::vector<pci_access> pci_log;

    // graphics outputs
    std::deque<sim_graphics_output> graphics_outputs;
    std::deque<sim_edid> edids;
    std::vector<set_mode_call> set_mode_log;
    std::vector<uint32_t> query_mode_log;
    char console_marker = 0;  // the marker's interface; never read

    // device paths, load-file providers, file systems (sim_device_paths.cpp, sim_file_system.cpp)
    std::deque<std::vector<uint8_t>> device_paths;  // installed on handles
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL path_from_text{};
    std::map<std::u16string, std::vector<uint8_t>> text_paths;
    std::deque<sim_load_file2> load_file2_providers;
    std::vector<load_file_call> load_file_log;
    std::deque<sim_volume> volumes;
    std::deque<sim_open_file> opened_files;
    std::vector<std::u16string> opened_names;
    unsigned closed_file_calls = 0;

    // recorded only
    std::vector<uint64_t> stalls;
    std::vector<EFI_HANDLE> disconnected;
};

// The one simulation alive; the service functions reach it through this.
state &current();

// Every service function starts with this: it counts and logs the call, notes calls after the exit,
// and answers an injected failure when one is due.
std::optional<EFI_STATUS> enter(service which);
// Every service function ends with this (on every path that did its work), running due hooks.
EFI_STATUS leave(service which, EFI_STATUS status);

// Table assembly, one per concern (each fills the function pointers it implements).
void install_memory_services(state &s);
void install_pool_services(state &s);
void install_table_services(state &s);
void install_protocol_services(state &s);
void install_event_services(state &s);
void install_console_services(state &s);
void install_exit_services(state &s);
void install_runtime_services(state &s);
void install_file_services(state &s);  // sim_device_paths.cpp: LocateDevicePath, the boot device

// Memory map helpers.
void build_default_memory_map(state &s);
void reset_arena();
void release_pool(state &s);

// Measurement helpers shared by the two simulated measurement protocols (sim_tcg2.cpp): the
// recorded HashLogExtendEvent and the GetEventLog answer, each between enter and leave.
EFI_STATUS record_measurement(measurement_protocol which, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length,
                              const void *event);
EFI_STATUS answer_event_log(measurement_protocol which, uint32_t format, EFI_PHYSICAL_ADDRESS *location,
                            EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated);
void install_cc_measurement_services(state &s);  // sim_cc_measurement.cpp

// Handle database helpers.
EFI_HANDLE new_handle(state &s);
handle_entry *find_handle(state &s, EFI_HANDLE handle);
void *find_protocol(handle_entry &entry, const EFI_GUID &guid);

}  // namespace sim
