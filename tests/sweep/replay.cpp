/*
 * Runs a scenario's boot in a forked child and turns the text the child sends through a pipe into
 * a run_report. The child dresses the firmware, puts wrappers over three boot services to note
 * refused releases, and boots. It reports from the kernel entry hook or after the boot returns,
 * and either way ends the process there. The parent reads the pipe to its end, then waits, and
 * counts the run as finished only with the report's last line and exit code 0. Wrappers and hook
 * share their state through current_run, which must be set before they can run.
 */
#include "tests/sweep/replay.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <sstream>

namespace sweep {
namespace {

// What the child needs where the product calls it back: the release wrappers and the kernel's entry.
struct child_run {
    const scenario *boot;
    sim::sim_firmware *firmware;
    table_snapshot before;
    // Length of the call log after prepare, so that calls made while dressing the firmware stay
    // out of the report.
    size_t log_start;
    refused_releases refused;
    int report_fd;
    decltype(EFI_BOOT_SERVICES::FreePool) free_pool;
    decltype(EFI_BOOT_SERVICES::FreePages) free_pages;
    decltype(EFI_BOOT_SERVICES::InstallConfigurationTable) install_table;
};
// The replaced services take no context argument, so they find the run here. It points at a local
// of run_child, which never returns, so it stays valid until the process ends.
child_run *current_run;

// The releases pass through to the simulated firmware; a refused one is noted, as its memory
// (or table) stays through no fault of the boot.
efi_status noting_free_pool(void *buffer)
{
    efi_status status = current_run->free_pool(buffer);
    if (status.failed())
        current_run->refused.pool.push_back(buffer);
    return status;
}

efi_status noting_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    efi_status status = current_run->free_pages(memory, pages);
    if (status.failed())
        current_run->refused.pages.push_back(memory);
    return status;
}

efi_status noting_install_table(const EFI_GUID *guid, void *table)
{
    efi_status status = current_run->install_table(guid, table);
    // A null table asks for the entry to be removed. Only a refused removal leaves a table behind;
    // a refused install adds none.
    if (status.failed() && !table && guid)
        current_run->refused.tables.push_back(*guid);
    return status;
}

// The report, one field per line: "E" entered, "S" status, "P" error printed, "L" leaks,
// "D" double frees, "C" the calls, "V" a violation each, "END" last.
[[noreturn]] void report_and_exit(bool entered, EFI_STATUS status, const findings &found)
{
    const sim::sim_firmware &firmware = *current_run->firmware;
    std::ostringstream out;
    out << "E " << entered << "\nS " << status << "\nP " << found.error_printed << "\nL " << found.leaks << "\nD "
        << found.double_frees << "\nC";
    const std::vector<sim::service> &log = firmware.call_log();
    for (size_t i = current_run->log_start; i < log.size(); i++)
        if (log[i] != sim::service::CopyMem && log[i] != sim::service::SetMem)
            out << ' ' << static_cast<int>(log[i]);
    out << '\n';
    for (const std::string &violation : found.violations)
        out << "V " << violation << '\n';
    out << "END\n";
    std::string text = out.str();
    // write may take only part of the text, so each round goes on from where the last stopped.
    for (size_t written = 0; written < text.size();) {
        ssize_t n = write(current_run->report_fd, text.data() + written, text.size() - written);
        if (n <= 0)
            _exit(3);
        written += size_t(n);
    }
    _exit(0);
}

[[noreturn]] void kernel_entered(const cpu_recording::kernel_entry &entry)
{
    // The boot has handed over and returns no status, so EFI_SUCCESS fills the field.
    report_and_exit(true, EFI_SUCCESS, check_entered(*current_run->firmware, current_run->before, entry, current_run->boot->places_image,
                                      current_run->refused));
}

[[noreturn]] void run_child(const scenario &boot, const std::optional<injection> &failure, int report_fd)
{
    sim::sim_firmware firmware;
    boot.prepare(firmware);
    EFI_BOOT_SERVICES &boot_services = *firmware.table()->BootServices;
    // Taken after prepare, so its tables count as already there, and before the replacements
    // below, so the saved pointers are the firmware's own; a wrapper that had saved itself would
    // call itself for ever.
    child_run run{&boot, &firmware, firmware.config_tables(), firmware.call_log().size(), {}, report_fd,
                  boot_services.FreePool, boot_services.FreePages, boot_services.InstallConfigurationTable};
    current_run = &run;
    boot_services.FreePool = noting_free_pool;
    boot_services.FreePages = noting_free_pages;
    boot_services.InstallConfigurationTable = noting_install_table;
    if (failure)
        firmware.fail(failure->which, failure->status, failure->nth);
    // File closes go through the file protocol, not the boot services: a refused one is known
    // from the failure alone.
    run.refused.closes = failure && failure->which == sim::service::Close;
    cpu_recording::set_kernel_entry_hook(kernel_entered);

    EFI_STATUS status = boot.boot(firmware);
    report_and_exit(false, status, check_returned(firmware, run.before, status, run.refused));
}

std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) != 0;) {
        if (n < 0)
            break;
        text.append(buffer, size_t(n));
    }
    return text;
}

void parse_report(const std::string &text, run_report &report)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // END starts with E, so it must be matched whole before the switch would read it as the
        // entered field.
        if (line == "END") {
            report.finished = true;
            continue;
        }
        // Skips the letter and the space: "S 5" leaves "5". A bare "C", from a boot with no logged
        // calls, leaves nothing to read.
        std::istringstream fields(line.size() > 2 ? line.substr(2) : std::string());
        switch (line.empty() ? 0 : line[0]) {
        case 'E': fields >> report.entered; break;
        case 'S': fields >> report.status; break;
        case 'P': fields >> report.found.error_printed; break;
        case 'L': fields >> report.found.leaks; break;
        case 'D': fields >> report.found.double_frees; break;
        case 'C':
            for (int call; fields >> call;)
                report.calls.push_back(static_cast<sim::service>(call));
            break;
        case 'V': report.found.violations.push_back(line.substr(2)); break;
        default: break;
        }
    }
}

std::string how_it_ended(int wait_status)
{
    if (WIFSIGNALED(wait_status))
        return WTERMSIG(wait_status) == SIGALRM ? "time-out" : "signal " + std::to_string(WTERMSIG(wait_status));
    return "exit code " + std::to_string(WEXITSTATUS(wait_status)) + " (a sanitizer report?)";
}

}  // namespace

run_report replay(const scenario &boot, const std::optional<injection> &failure, unsigned time_limit_seconds)
{
    run_report report;
    int fds[2];
    if (pipe(fds) != 0) {
        report.crash = "no pipe";
        return report;
    }
    std::fflush(nullptr);  // nothing buffered is written twice
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        alarm(time_limit_seconds);
        run_child(boot, failure, fds[1]);
    }
    // While the parent held this end open, read_all would never see the end of the pipe.
    close(fds[1]);
    // Read before waiting: a child with more text than the pipe holds would block in write while
    // the parent waited for it.
    std::string text = child > 0 ? read_all(fds[0]) : std::string();
    close(fds[0]);
    int wait_status = 0;
    if (child < 0 || waitpid(child, &wait_status, 0) != child) {
        report.crash = "no child";
        return report;
    }
    parse_report(text, report);
    if (!(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0))
        report.finished = false;
    if (!report.finished)
        report.crash = how_it_ended(wait_status);
    return report;
}

}  // namespace sweep
