// Simulated simple file systems: volumes of named files, opened through OpenVolume and the file
// protocol's Open, read with Read (which can be made to deliver short, zero or over-reported
// counts), described by GetInfo and closed with Close. Calls on a closed root or file are counted.
#include <algorithm>
#include <cstring>

#include "tests/sim/sim_state.h"

namespace sim {
namespace {

constexpr UINT64 FILE_PROTOCOL_REVISION = 0x00010000;
constexpr UINT64 FILE_DIRECTORY = 0x10;

// Finds the record by the address of the protocol embedded in it. Closed records are found too,
// which lets live_record tell a closed file from an unknown pointer.
sim_open_file *open_record(EFI_FILE_PROTOCOL *self)
{
    for (sim_open_file &open : current().opened_files)
        if (&open.protocol == self)
            return &open;
    return nullptr;
}

// The record of a root or file that is still open; a closed one is counted.
sim_open_file *live_record(EFI_FILE_PROTOCOL *self)
{
    sim_open_file *open = open_record(self);
    if (open && open->closed) {
        current().closed_file_calls++;
        return nullptr;
    }
    return open;
}

// Declared ahead because file_open calls it, while its body needs the address of file_open and the
// other handlers.
EFI_FILE_PROTOCOL *new_open_file(sim_volume *volume, const std::u16string *name, const sim_file *file);

efi_status file_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **file, const CHAR16 *name, UINT64 open_mode,
                     UINT64)
{
    if (auto failure = enter(service::Open))
        return leave(service::Open, *failure);
    state &s = current();
    sim_open_file *root = live_record(self);
    // A record with a file set is an ordinary file; opening works only from a volume's root, whose
    // file is null.
    if (!root || root->file || !file || !name)
        return leave(service::Open, EFI_INVALID_PARAMETER);
    // The name is logged before the mode and the lookup are checked, so opened_names also holds
    // names that were refused or not found.
    s.opened_names.push_back(name);
    if (open_mode != EFI_FILE_MODE_READ)
        return leave(service::Open, EFI_ACCESS_DENIED);
    // The lookup compares the whole name exactly, so separators and letter case must be the same
    // as in the installed map.
    auto found = root->volume->files.find(name);
    if (found == root->volume->files.end())
        return leave(service::Open, EFI_NOT_FOUND);
    *file = new_open_file(root->volume, &found->first, &found->second);
    return leave(service::Open, EFI_SUCCESS);
}

efi_status file_close(EFI_FILE_PROTOCOL *self)
{
    if (auto failure = enter(service::Close))
        return leave(service::Close, *failure);
    sim_open_file *open = live_record(self);
    // A second Close ends here: live_record has counted it and returned null.
    if (!open)
        return leave(service::Close, EFI_INVALID_PARAMETER);
    open->closed = true;
    return leave(service::Close, EFI_SUCCESS);
}

efi_status file_read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer)
{
    if (auto failure = enter(service::Read))
        return leave(service::Read, *failure);
    sim_open_file *open = live_record(self);
    // A null buffer is accepted for a read of zero bytes.
    if (!open || !size || (*size && !buffer))
        return leave(service::Read, EFI_INVALID_PARAMETER);
    if (!open->file)
        return leave(service::Read, EFI_UNSUPPORTED);  // directory listings are not simulated
    const sim_file &file = *open->file;
    // The min limits the position to the content's size, so the unsigned subtraction cannot wrap;
    // at the end of the file it gives 0.
    uint64_t left = file.content.size() - std::min<uint64_t>(open->position, file.content.size());
    // Entry n of read_reports scripts read n of this open file, counting from 0. Once the entries
    // run out, reads behave normally.
    bool listed = open->reads < file.read_reports.size();
    uint64_t wanted = listed ? file.read_reports[open->reads] : *size;
    // The copy is limited by the scripted count, the caller's buffer and the bytes left. With 10
    // bytes left, a buffer of 8 and a report of 20, 8 bytes are copied and *size comes back as 20;
    // a report of 3 delivers 3, and the next read continues from there.
    uint64_t copied = std::min({wanted, static_cast<uint64_t>(*size), left});
    if (copied)  // an empty file's content has no data pointer to copy from
        std::memcpy(buffer, file.content.data() + open->position, copied);
    // The position moves by what was copied, not by what is reported, so an over-reported count
    // skips no content.
    open->position += copied;
    open->reads++;
    *size = listed ? wanted : copied;
    return leave(service::Read, EFI_SUCCESS);
}

// The record as firmware writes it: the fixed fields, then the NUL-terminated name.
efi_status file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *information_type, UINTN *size, void *buffer)
{
    if (auto failure = enter(service::GetInfo))
        return leave(service::GetInfo, *failure);
    sim_open_file *open = live_record(self);
    if (!open || !information_type || !size)
        return leave(service::GetInfo, EFI_INVALID_PARAMETER);
    if (!guid_equal(*information_type, EFI_FILE_INFO_ID))
        return leave(service::GetInfo, EFI_UNSUPPORTED);
    // A root has no name and is described with an empty one, just the NUL.
    std::u16string name = open->name ? *open->name : std::u16string();
    // Counted from the offset of FileName, since the name begins inside the structure. A name of
    // three characters adds (3 + 1) * 2 = 8 bytes.
    uint64_t needed = offsetof(EFI_FILE_INFO, FileName) + (name.size() + 1) * sizeof(CHAR16);
    // Callers can ask for the size first: a null or too small buffer gets the needed size back,
    // and a second call with that much room succeeds.
    if (*size < needed || !buffer) {
        *size = needed;
        return leave(service::GetInfo, EFI_BUFFER_TOO_SMALL);
    }
    // Clearing the record first leaves the fields not set below, such as the times, at zero.
    std::memset(buffer, 0, needed);
    auto *info = static_cast<EFI_FILE_INFO *>(buffer);
    info->Size = needed;
    if (open->file) {
        // reported_size overrides FileSize alone, so a test can make it disagree with what Read
        // delivers. PhysicalSize comes from the real content, rounded up to 512-byte blocks: 513
        // bytes give 1024.
        info->FileSize = open->file->reported_size.value_or(open->file->content.size());
        info->PhysicalSize = (open->file->content.size() + 511) / 512 * 512;
    } else {
        info->Attribute = FILE_DIRECTORY;
    }
    std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
    *size = needed;
    return leave(service::GetInfo, EFI_SUCCESS);
}

// The returned pointer lies inside the new record, so records must keep their address while
// callers hold it. The name and file pointers are borrowed from the volume's map, whose entries
// must outlive the record; both are null for a root.
EFI_FILE_PROTOCOL *new_open_file(sim_volume *volume, const std::u16string *name, const sim_file *file)
{
    sim_open_file &open = current().opened_files.emplace_back();
    open.protocol.Revision = FILE_PROTOCOL_REVISION;
    open.protocol.Open = file_open;
    open.protocol.Close = file_close;
    open.protocol.Read = file_read;
    open.protocol.GetInfo = file_get_info;
    open.volume = volume;
    open.name = name;
    open.file = file;
    return &open.protocol;
}

efi_status open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root)
{
    if (auto failure = enter(service::OpenVolume))
        return leave(service::OpenVolume, *failure);
    state &s = current();
    auto volume = std::find_if(s.volumes.begin(), s.volumes.end(), [&](const sim_volume &v) { return &v.protocol == self; });
    if (volume == s.volumes.end() || !root)
        return leave(service::OpenVolume, EFI_INVALID_PARAMETER);
    *root = new_open_file(&*volume, nullptr, nullptr);
    return leave(service::OpenVolume, EFI_SUCCESS);
}

}  // namespace

EFI_HANDLE sim_firmware::install_file_system(const std::map<std::u16string, sim_file> &files, EFI_HANDLE handle)
{
    // The volume keeps its own copy of the files, so later changes to the caller's map have no
    // effect. Its protocol's address is the interface by which open_volume recognises it.
    sim_volume &volume = state_->volumes.emplace_back();
    volume.protocol.Revision = 0x00010000;
    volume.protocol.OpenVolume = open_volume;
    volume.files = files;
    return install_protocol(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, &volume.protocol, handle);
}

const std::vector<std::u16string> &sim_firmware::opened_names() const { return state_->opened_names; }

// Roots count as well, since OpenVolume adds a record just as Open does; the result is 0 only when
// both kinds have been closed.
unsigned sim_firmware::open_files() const
{
    return static_cast<unsigned>(std::count_if(state_->opened_files.begin(), state_->opened_files.end(),
                                               [](const sim_open_file &open) { return !open.closed; }));
}

unsigned sim_firmware::closed_file_calls() const { return state_->closed_file_calls; }

}  // namespace sim
