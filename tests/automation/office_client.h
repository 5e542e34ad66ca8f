#pragma once
// A UNO connection of its own to an office that an "Excel.Application"
// started, to check what arrived there; and the end of that office.
#include <string>
#include <vector>

#include <com/sun/star/frame/XDesktop2.hpp>
#include <com/sun/star/sheet/XSpreadsheetDocument.hpp>

#include "platform/automation/calc_application.h"
#include "platform/automation/uno_bridge.h"

class OfficeClient {
public:
    explicit OfficeClient(const OfficeInfo& office);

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
    std::string text;   // what the cell shows
    double number;
    bool operator==(const CellContent&) const = default;
};
CellContent ReadCell(const css::uno::Reference<css::sheet::XSpreadsheetDocument>& doc, int row, int column);
// Whether the document was never stored and has changes.
bool IsUnsaved(const css::uno::Reference<css::sheet::XSpreadsheetDocument>& doc);
void CloseDocument(const css::uno::Reference<css::sheet::XSpreadsheetDocument>& doc);

// Ends an office at once, with its process group and profile.
void EndOffice(const OfficeInfo& office);
// Whether a process of that id still runs (a zombie does not count).
bool ProcessRuns(pid_t pid);

// Ends the office of an application object when the test ends, however it ends.
class OfficeGuard {
public:
    explicit OfficeGuard(const Variant& application);
    ~OfficeGuard();
    OfficeGuard(const OfficeGuard&) = delete;
    OfficeGuard& operator=(const OfficeGuard&) = delete;
    const OfficeInfo& Info() const { return info_; }

private:
    OfficeInfo info_;
};

