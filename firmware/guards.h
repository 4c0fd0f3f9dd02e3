// Scoped guards: each releases its firmware resource on every path unless release() hands it on.
#pragma once

#include "firmware/pages.h"
#include "firmware/system_table.h"
#include "uefi/file_system.h"
#include "uefi/types.h"

// Ties pages, pool buffers, configuration tables and open files to a scope: hold() records what
// was acquired and the destructor gives it back. Copying is deleted, so two guards cannot release
// one resource twice through a copy. hold() replaces the earlier value without releasing it, so a
// guard takes one resource at a time.
class page_guard {
public:
    page_guard() = default;
    page_guard(uint64_t size, EFI_PHYSICAL_ADDRESS address) : size_(size), address_(address) {}
    page_guard(const page_guard &) = delete;
    page_guard &operator=(const page_guard &) = delete;
    ~page_guard() { free_page_allocation(size_, address_); }

    // Takes the size in bytes as requested, since free_page_allocation() rounds it to
    // ALLOC_GRANULE again: 0x11000 bytes free 0x20000, which is 32 pages.
    void hold(uint64_t size, EFI_PHYSICAL_ADDRESS address) { size_ = size, address_ = address; }
    void release() { size_ = 0; }

private:
    uint64_t size_ = 0;  // a size of 0 frees nothing
    EFI_PHYSICAL_ADDRESS address_ = 0;
};

class pool_guard {
public:
    explicit pool_guard(void *buffer = nullptr) : buffer_(buffer) {}
    pool_guard(const pool_guard &) = delete;
    pool_guard &operator=(const pool_guard &) = delete;
    ~pool_guard()
    {
        if (buffer_)
            (void)boot_services()->FreePool(buffer_);
    }

    void *get() const { return buffer_; }
    template <typename T>
    T *as() const
    {
        return static_cast<T *>(buffer_);
    }

    void hold(void *buffer) { buffer_ = buffer; }
    void release() { buffer_ = nullptr; }

private:
    void *buffer_;
};

// An installed configuration table, removed again unless release() hands it on.
class config_table_guard {
public:
    config_table_guard() = default;
    config_table_guard(const config_table_guard &) = delete;
    config_table_guard &operator=(const config_table_guard &) = delete;
    ~config_table_guard()
    {
        // A null table removes the entry for this GUID but does not free the table's memory. A
        // guard for that memory must be declared earlier, so that it is destroyed after this one.
        if (held_)
            (void)boot_services()->InstallConfigurationTable(&guid_, nullptr);
    }

    void hold(const EFI_GUID &guid) { guid_ = guid, held_ = true; }
    void release() { held_ = false; }

private:
    EFI_GUID guid_ = {};
    bool held_ = false;
};

// An open file or directory, closed again on every path.
class file_guard {
public:
    file_guard() = default;
    file_guard(const file_guard &) = delete;
    file_guard &operator=(const file_guard &) = delete;
    ~file_guard()
    {
        if (file_)
            (void)file_->Close(file_);
    }

    EFI_FILE_PROTOCOL *get() const { return file_; }

    void hold(EFI_FILE_PROTOCOL *file) { file_ = file; }

private:
    EFI_FILE_PROTOCOL *file_ = nullptr;
};
