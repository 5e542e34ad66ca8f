#pragma once
// "Excel.Application" over LibreOffice Calc.
//
// The application objects of a run share one UNO connection to the user's
// office (see office_process.h): the one already running, or one started
// for them, with windows where there is a display, else headless and ended
// with the run. Members, by name (case does not matter):
//   application  Visible    put/get  boolean
//                WorkBooks  get      the workbooks collection
//                Cells      put      (row, column, value)
//                           get      (row, column) -> cell object
//   workbooks    Add        method   a new, unsaved Calc document; its first
//                                    sheet becomes the active sheet
//   cell         value      put      value
// Rows and columns count from 1 and address the active sheet. A text value
// that is a plain number in the locale's notation (see PlainNumber) is
// stored as a number, a text that reads as the grid shows a date or time
// (see DateTimeValue) as that date or time shown in the same way, any other
// text as that text, never as a formula; an empty value or empty text
// leaves the cell empty; an integer is a number.
//
// Cell puts are buffered per sheet and sent in blocks of cell-range data
// arrays: when a block is full, when "Add" makes another sheet active, at
// FinishServerWork (which also fits the widths of the columns written), and
// at the latest when the last reference to the sheet's objects goes. Every
// UNO call runs on the automation worker (automation.h); once the program
// lets go of an application object, its visible documents come in front.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/automation/automation.h"

struct CalcOptions {
    std::string soffice; // empty: soffice found on $PATH
    std::chrono::milliseconds startTimeout{60000};
};

// A new application object. Fails with EOleSysError "Invalid class string"
// when no office is installed, "Server execution failed" when it does not
// come up within the start timeout (it is ended then).
std::shared_ptr<AutomationObject> CreateCalcApplication();
std::shared_ptr<AutomationObject> CreateCalcApplication(const CalcOptions& options);

// The office behind an application object.
struct OfficeInfo {
    pid_t processGroup;     // of the office we started; -1 when we joined one
    std::string pipeName;   // the UNO pipe that reaches it
    std::string profileDir; // the profile it runs on
    bool headless;          // its documents are hidden
    bool started;           // we started it (and it still runs)
};
std::optional<OfficeInfo> OfficeOf(const Variant& application);
