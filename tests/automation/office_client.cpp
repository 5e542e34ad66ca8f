/*
 * Talks to a running office through a UNO bridge over its named pipe and reads what it holds: open
 * spreadsheets, cells, unsaved changes. The free functions take the document references that a
 * client hands out. An office ends either by a request to its desktop or by a kill of its process
 * group, which needs no connection.
 */
#include "office_client.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>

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

OfficeClient::OfficeClient(const OfficeInfo& office)
{
    desktop_ = css::frame::Desktop::create(
        bridge_.Resolve("uno:pipe,name=" + office.pipeName + ";urp;StarOffice.ComponentContext"));
}

std::vector<Doc> OfficeClient::Spreadsheets()
{
    std::vector<Doc> docs;
    auto e = desktop_->getComponents()->createEnumeration();
    while (e->hasMoreElements()) {
        // The desktop lists components of other kinds too; for those the query gives an empty
        // reference, which is skipped.
        Doc d(e->nextElement(), UNO_QUERY);
        if (d.is())
            docs.push_back(d);
    }
    return docs;
}

Doc OfficeClient::OnlySpreadsheet()
{
    auto docs = Spreadsheets();
    if (docs.size() != 1)
        throw std::runtime_error(std::to_string(docs.size()) + " spreadsheet documents, not one");
    return docs.front();
}

void OfficeClient::TerminateOffice()
{
    // A refusal comes back as a return value that is dropped here, so returning does not prove
    // that the office ended.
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
    // UNO takes the column first and counts from 0: row 2, column 3 becomes position (2, 1).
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
    // A formula keeps 0 here and gives its result only through text.
    c.number = c.kind == CellContent::Number ? cell->getValue() : 0;
    return c;
}

bool IsUnsaved(const Doc& doc)
{
    return !Reference<css::frame::XStorable>(doc, UNO_QUERY_THROW)->hasLocation()
        && Reference<css::util::XModifiable>(doc, UNO_QUERY_THROW)->isModified();
}

void CloseDocument(const Doc& doc)
{
    // With true, whoever vetoes the close takes over the duty to close the document later.
    Reference<css::util::XCloseable>(doc, UNO_QUERY_THROW)->close(true);
}

void EndOffice(const OfficeInfo& office)
{
    ::kill(-office.processGroup, SIGKILL);
    ::waitpid(office.processGroup, nullptr, 0);
    // The wait above comes first so that the group's leader is gone before its profile is removed.
    // The error code keeps file errors from throwing, which matters in the guard's destructor.
    std::error_code ec;
    std::filesystem::remove_all(office.profileDir, ec);
}

bool ProcessRuns(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(file, line);
    // "pid (name) state ...": the name may hold blanks and parentheses
    auto close = line.rfind(')');
    // For "7 (a) b) S 1" the last parenthesis leads to 'S'. A missing process gives an empty line
    // and so false.
    if (close == std::string::npos || close + 2 >= line.size())
        return false;
    const char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

OfficeGuard::OfficeGuard(const Variant& application) : info_(OfficeOf(application).value()) {}

OfficeGuard::~OfficeGuard() { EndOffice(info_); }
