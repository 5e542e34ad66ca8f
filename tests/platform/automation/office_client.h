#pragma once
// A UNO connection of its own to the office that an "Excel.Application"
// uses, to check what arrived there; and the end of that office.
#include <chrono>
#include <string>
#include <vector>

#include <com/sun/star/frame/XDesktop2.hpp>
#include <com/sun/star/sheet/XSpreadsheetDocument.hpp>

#include "platform/automation/calc_application.h"
#include "platform/automation/uno_bridge.h"

class OfficeClient {
public:
    // Connects, trying for up to patience while nobody listens yet.
    explicit OfficeClient(const OfficeInfo& office, std::chrono::milliseconds patience = {});

    // The spreadsheet documents open in the office.
    std::vector<css::uno::Reference<css::sheet::XSpreadsheetDocument>> Spreadsheets();
    // The one spreadsheet document; throws unless there is exactly one.
    css::uno::Reference<css::sheet::XSpreadsheetDocument> OnlySpreadsheet();
    // Asks the office to end as a user would.
    void TerminateOffice();

private:
    UnoBridge bridge_;
    css::uno::Reference<css::frame::XDesktop2> desktop_;
};

// A cell of a document's first sheet, rows and columns from 1.
struct CellContent {
    enum Kind { Empty, Number, Text, Formula } kind;
    std::string text; // what the cell shows
    double number;
    bool operator==(const CellContent&) const = default;
};
CellContent ReadCell(const css::uno::Reference<css::sheet::XSpreadsheetDocument>& doc, int row, int column);
// Whether the document was never stored and has changes.
bool IsUnsaved(const css::uno::Reference<css::sheet::XSpreadsheetDocument>& doc);
void CloseDocument(const css::uno::Reference<css::sheet::XSpreadsheetDocument>& doc);

// The office's processes (soffice.bin, oosplash) that run on that profile.
std::vector<pid_t> OfficeProcessesOn(const std::string& profileDir);
// Kills the office of that profile as a crash would, and clears the pipe
// files that a crashed office leaves behind.
void CrashOffice(const std::string& profileDir);
// Waits, bounded, until no office runs on the profile; true when none does.
bool OfficeGoneFrom(const std::string& profileDir);
// Whether a process of that id still runs (a zombie does not count).
bool ProcessRuns(pid_t pid);
