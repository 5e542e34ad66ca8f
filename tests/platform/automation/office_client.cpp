/*
 * Looks into a running office over a UNO connection and ends that office, either by request or by
 * force. The connection is made once, in the constructor, and the documents it hands out are then
 * passed to free functions that query them for the interface each needs. The process half uses no
 * UNO at all: it searches /proc by program name and environment, so it still works when the office
 * no longer answers. Killing and waiting both rest on that search, which runs anew each time
 * because processes come and go between calls.
 */
#include "office_client.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <chrono>
#include <iterator>
#include <thread>

#include "platform/automation/office_process.h"

#include <com/sun/star/connection/NoConnectException.hpp>
#include <com/sun/star/container/XEnumeration.hpp>
#include <com/sun/star/container/XEnumerationAccess.hpp>
#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/frame/XStorable.hpp>
#include <com/sun/star/sheet/XSpreadsheet.hpp>
#include <com/sun/star/table/XCell.hpp>
#include <com/sun/star/text/XTextRange.hpp>
#include <com/sun/star/util/XCloseable.hpp>
#include <com/sun/star/util/XModifiable.hpp>

using css::uno::Reference;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;
using Doc = Reference<css::sheet::XSpreadsheetDocument>;

OfficeClient::OfficeClient(const OfficeInfo& office, std::chrono::milliseconds patience)
{
    // The deadline is tested only after a failed attempt, so a patience of zero still makes one
    // try and then rethrows that failure.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        try {
            desktop_ = css::frame::Desktop::create(
                bridge_.Resolve("uno:pipe,name=" + office.pipeName + ";urp;StarOffice.ComponentContext"));
            // Only a refused connection is tried again; any other exception leaves the constructor
            // at once.
            return;
        } catch (const css::connection::NoConnectException&) {
            if (std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::vector<Doc> OfficeClient::Spreadsheets()
{
    std::vector<Doc> docs;
    auto e = desktop_->getComponents()->createEnumeration();
    while (e->hasMoreElements()) {
        // The desktop lists components of every sort. The plain query yields an empty reference
        // for one that is no spreadsheet, which is skipped, where UNO_QUERY_THROW would end the
        // whole listing.
        Doc d(e->nextElement(), UNO_QUERY);
        if (d.is()) docs.push_back(d);
    }
    return docs;
}

Doc OfficeClient::OnlySpreadsheet()
{
    auto docs = Spreadsheets();
    if (docs.size() != 1) throw std::runtime_error(std::to_string(docs.size()) + " spreadsheet documents, not one");
    return docs.front();
}

// The answer of terminate() is dropped, so a return from here does not prove that the office has
// ended. A caller that needs this waits with OfficeGoneFrom.
void OfficeClient::TerminateOffice()
{
    try {
        desktop_->terminate();
    } catch (const css::uno::RuntimeException&) {
        // the bridge may go before the answer comes
    }
}

namespace {

Reference<css::table::XCell> Cell(const Doc& doc, int row, int column)
{
    Reference<css::container::XIndexAccess> sheets(doc->getSheets(), UNO_QUERY_THROW);
    Reference<css::sheet::XSpreadsheet> sheet(sheets->getByIndex(0), UNO_QUERY_THROW);
    // UNO counts from 0 and takes the column first: row 2, column 3 becomes position (2, 1), which
    // is C2.
    return sheet->getCellByPosition(column - 1, row - 1);
}

} // namespace

CellContent ReadCell(const Doc& doc, int row, int column)
{
    auto cell = Cell(doc, row, column);
    CellContent c{};
    switch (cell->getType()) {
    case css::table::CellContentType_VALUE: c.kind = CellContent::Number; break;
    case css::table::CellContentType_TEXT: c.kind = CellContent::Text; break;
    case css::table::CellContentType_FORMULA: c.kind = CellContent::Formula; break;
    default: c.kind = CellContent::Empty; break;
    }
    c.text = ToUtf8(Reference<css::text::XTextRange>(cell, UNO_QUERY_THROW)->getString());
    // A formula's result appears only in text. The number stays 0 for every kind but Number, so
    // that comparing two CellContent values does not depend on it.
    c.number = c.kind == CellContent::Number ? cell->getValue() : 0;
    return c;
}

bool IsUnsaved(const Doc& doc)
{
    // Both conditions must hold: a document that has a file gives false even with later edits, and
    // so does a new one nobody has changed.
    return !Reference<css::frame::XStorable>(doc, UNO_QUERY_THROW)->hasLocation() &&
           Reference<css::util::XModifiable>(doc, UNO_QUERY_THROW)->isModified();
}

void CloseDocument(const Doc& doc) { Reference<css::util::XCloseable>(doc, UNO_QUERY_THROW)->close(true); }

namespace {

std::string ReadWhole(const std::string& path)
{
    // A file that cannot be opened, such as that of a process that has just ended, reads as an
    // empty string and so matches nothing in the scan below.
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace

std::vector<pid_t> OfficeProcessesOn(const std::string& profileDir)
{
    // The office runs on the profile of its HOME / XDG_CONFIG_HOME.
    const std::string config = std::filesystem::path(profileDir).parent_path().parent_path().string();
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string comm = ReadWhole(entry.path() / "comm");
        if (comm != "soffice.bin\n" && comm != "oosplash\n") continue;
        const std::string env = ReadWhole(entry.path() / "environ");
        // Entries in environ end with a NUL. Including it in the search keeps /tmp/a/.config from
        // matching a process that runs on /tmp/a/.config-2.
        if (env.find(std::string("XDG_CONFIG_HOME=") + config + '\0') == std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (ProcessRuns(pid)) found.push_back(pid);
    }
    return found;
}

void CrashOffice(const std::string& profileDir)
{
    for (pid_t pid : OfficeProcessesOn(profileDir)) ::kill(pid, SIGKILL);
    // SIGKILL only starts the end, so the pipe files are removed after the wait, when their owner
    // no longer holds them. A file that does not exist is no error for remove.
    OfficeGoneFrom(profileDir);
    std::filesystem::remove(OfficePipeFile(OfficePipeName(profileDir)));
    std::filesystem::remove(OfficeInstancePipeFile(profileDir));
}

bool OfficeGoneFrom(const std::string& profileDir)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!OfficeProcessesOn(profileDir).empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool ProcessRuns(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(file, line);
    // "pid (name) state ...": the name may hold blanks and parentheses
    auto close = line.rfind(')');
    // For "42 (a) b) S 1" the last parenthesis is at index 8 and the state at index 10. A process
    // that is gone leaves the line empty, which gives false here.
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    return state != 'Z' && state != 'X';
}
